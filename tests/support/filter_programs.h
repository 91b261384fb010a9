// Known filters written in the filter byte code, for running through the interpreter beside
// the native versions (same registers, same output placement, same size limits).
#pragma once

namespace filter_programs {

// Delta filter.
inline const char kDeltaSource[] = R"(
        mov [#0x3c020], r4       ; output position n
        cmp r4, #0x1e000
        jae done
        mov r1, #0               ; source index
        mov r2, #0               ; channel
        mov r3, r4
        add r3, r4               ; 2n
chan:   cmp r2, r0
        jae done
        mov r5, r4
        add r5, r2               ; j = n + channel
        mov r6, #0               ; previous byte
inner:  cmp r5, r3
        jae next
        sub.b r6, [r1]
        mov.b [r5], r6
        inc r1
        add r5, r0
        jmp inner
next:   inc r2
        jmp chan
done:   ret
)";

// x86 call filter (E8 only).
inline const char kE8Source[] = R"(
        mov r1, #0               ; i
        mov r2, r4
        sub r2, #4               ; i + 4 < n  <=>  i < n - 4 (signed)
        cmp r4, #0x3c000
        jae done
        cmp r4, #5
        jb done
scan:   cmp r1, r2
        jae done
        movzx r0, [r1]
        inc r1
        cmp r0, #0xe8
        jnz scan
        mov r3, r1
        add r3, r6               ; offset = i + file position
        mov r5, [r1]             ; a
        test r5, r5
        js negative
        cmp r5, #0x1000000
        jae skip
        sub r5, r3
        mov [r1], r5
        jmp skip
negative:
        mov r0, r5
        add r0, r3
        js skip
        add r5, #0x1000000
        mov [r1], r5
skip:   add r1, #4
        jmp scan
done:   ret
)";

}  // namespace filter_programs
