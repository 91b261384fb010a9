/*
 * Turns symbol counts into length-limited canonical prefix codes and sends the code lengths of the
 * LZ tables in compressed form. BuildCodeLengths finds the lengths and BuildCanonicalCodes derives
 * the code values from them alone, so only lengths have to be sent. For the tables, PlanTables
 * splits the lengths into tokens, builds a code for those tokens and adds up the bits.
 * CodeTablesCost and WriteCodeTables share that plan, so the estimate matches what is written
 * apart from the byte alignment.
 */
#include "pack/huffman_encoder.h"

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

std::vector<uint8_t> BuildCodeLengths(const uint32_t* frequencies, size_t count, int maxLength) {
  std::vector<uint8_t> lengths(count, 0);
  std::vector<uint32_t> used;
  for (size_t i = 0; i < count; i++)
    if (frequencies[i]) used.push_back(uint32_t(i));
  if (used.empty()) return lengths;
  // A tree with one leaf would give it depth 0, a code without bits, so the length is set to 1
  // here.
  if (used.size() == 1) {
    lengths[used[0]] = 1;
    return lengths;
  }
  if ((size_t(1) << maxLength) < used.size()) throw std::invalid_argument("alphabet too large for the length limit");

  // Plain Huffman tree: leaves 0..n-1, inner nodes after them.
  const size_t n = used.size();
  std::vector<uint32_t> parent(2 * n, 0);
  using Item = std::pair<uint64_t, uint32_t>;
  // Equal weights are ordered by node number, which makes the tree, and with it the output,
  // deterministic.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  for (size_t i = 0; i < n; i++) queue.push({frequencies[used[i]], uint32_t(i)});
  uint32_t next = uint32_t(n);
  while (queue.size() > 1) {
    Item a = queue.top();
    queue.pop();
    Item b = queue.top();
    queue.pop();
    parent[a.second] = next;
    parent[b.second] = next;
    queue.push({a.first + b.first, next});
    next++;
  }
  const uint32_t root = next - 1;
  std::vector<uint32_t> depth(2 * n, 0);
  // A parent is created after its children and has a higher number, so walking down from the root
  // finds each parent's depth ready.
  for (uint32_t node = root; node-- > 0;) depth[node] = depth[parent[node]] + 1;

  // Count lengths, fold the over-long ones into maxLength and repair the Kraft sum by moving
  // leaves down from the deepest non-full level.
  std::vector<uint32_t> perLength(std::max<size_t>(maxLength, n) + 2, 0);
  for (size_t i = 0; i < n; i++) perLength[std::min<uint32_t>(depth[i], uint32_t(maxLength))]++;
  uint64_t total = 0;
  // The Kraft sum in units of the longest code: a code of length l takes 2^(maxLength - l) of the
  // 2^maxLength places.
  for (int l = 1; l <= maxLength; l++) total += uint64_t(perLength[l]) << (maxLength - l);
  const uint64_t full = uint64_t(1) << maxLength;
  // Each pass drops one leaf from the bottom and splits a shorter one into two a level lower: the
  // leaf count stays and the sum falls by one. With maxLength 3 and counts 1, 1, 3 the sum is 9 of
  // 8; one pass gives 1, 0, 4 and a sum of 8.
  while (total > full) {
    perLength[maxLength]--;
    for (int l = maxLength - 1; l > 0; l--) {
      if (perLength[l]) {
        perLength[l]--;
        perLength[l + 1] += 2;
        break;
      }
    }
    total--;
  }

  // Most frequent symbols get the shortest codes.
  std::vector<uint32_t> order(used);
  // The sort is stable, so symbols of equal frequency keep their numeric order and the result is
  // repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return frequencies[a] > frequencies[b]; });
  size_t k = 0;
  for (int l = 1; l <= maxLength; l++)
    for (uint32_t c = 0; c < perLength[l]; c++) lengths[order[k++]] = uint8_t(l);
  return lengths;
}

std::vector<uint32_t> BuildCanonicalCodes(const std::vector<uint8_t>& lengths) {
  uint32_t perLength[kMaxCodeLength + 2] = {};
  for (uint8_t l : lengths) {
    if (l > kMaxCodeLength) throw std::invalid_argument("code length above 15");
    if (l) perLength[l]++;
  }
  uint32_t nextCode[kMaxCodeLength + 2] = {};
  uint32_t code = 0;
  for (int l = 1; l <= kMaxCodeLength; l++) {
    // The first code of a length follows the last one of the length before, with a zero bit
    // appended. Lengths 2, 1, 3, 3 give the codes 10, 0, 110 and 111.
    code = (code + perLength[l - 1]) << 1;
    if (l == 1) code = 0;
    nextCode[l] = code;
  }
  std::vector<uint32_t> codes(lengths.size(), 0);
  for (size_t i = 0; i < lengths.size(); i++)
    if (lengths[i]) codes[i] = nextCode[lengths[i]]++;
  return codes;
}

uint64_t HuffmanCode::Cost(const uint32_t* frequencies, size_t count) const {
  uint64_t bits = 0;
  for (size_t i = 0; i < count && i < lengths.size(); i++) bits += uint64_t(frequencies[i]) * lengths[i];
  return bits;
}

namespace {

struct LengthToken {
  uint8_t symbol;
  uint8_t extraBits;
  uint8_t extra;
};

// Cheapest split of the 404 lengths into code-length symbols under the given symbol prices
// (in 1/16 bits). Repeats never start at position 0, which has no previous length.
std::vector<LengthToken> SplitLengths(const uint8_t* lengths, const uint8_t* previous, const uint32_t* price) {
  const size_t n = kTableLengthCount;
  std::vector<uint64_t> cost(n + 1, 0);
  std::vector<LengthToken> choice(n);
  std::vector<uint16_t> step(n, 1);
  // Works from the end: cost[i] is the cheapest price of the lengths from i on, so each choice
  // needs only results that are already final.
  for (size_t i = n; i-- > 0;) {
    // Differences are sent modulo 16: length 3 after a previous 5 gives 14. Against all-zero
    // previous lengths this is the length itself.
    LengthToken single{uint8_t((lengths[i] - previous[i]) & 15), 0, 0};
    uint64_t best = price[single.symbol] + cost[i + 1];
    LengthToken bestToken = single;
    uint16_t bestStep = 1;
    size_t run = 0;
    if (lengths[i] == 0) {
      while (i + run < n && run < 138 && lengths[i + run] == 0) run++;
    } else if (i > 0 && lengths[i] == lengths[i - 1]) {
      while (i + run < n && run < 138 && lengths[i + run] == lengths[i - 1]) run++;
    }
    const bool zeros = lengths[i] == 0;
    // Each run length is tried, not just the longest, because a shorter run may end where a
    // cheaper token follows.
    for (size_t r = 3; r <= run; r++) {
      LengthToken t;
      uint64_t bits;
      if (r <= 10) {
        t = {uint8_t(zeros ? 18 : 16), 3, uint8_t(r - 3)};
        bits = price[t.symbol] + 3 * 16;
      } else {
        // Runs of 11 to 138 take seven extra bits, so a run of 20 zeros is symbol 19 with the
        // value 9.
        t = {uint8_t(zeros ? 19 : 17), 7, uint8_t(r - 11)};
        bits = price[t.symbol] + 7 * 16;
      }
      if (bits + cost[i + r] < best) {
        best = bits + cost[i + r];
        bestToken = t;
        bestStep = uint16_t(r);
      }
    }
    cost[i] = best;
    choice[i] = bestToken;
    step[i] = bestStep;
  }
  std::vector<LengthToken> tokens;
  for (size_t i = 0; i < n; i += step[i]) tokens.push_back(choice[i]);
  return tokens;
}

struct TablePlan {
  std::vector<LengthToken> tokens;
  HuffmanCode code;
  uint64_t bits = 0;
};

// The 4-bit lengths of the code-length alphabet, with 15 + z as 15 (z = 0) or z + 2 zeros.
uint64_t PutAlphabetLengths(BitWriter* writer, const std::vector<uint8_t>& lengths) {
  // With a null writer the bits are only counted, so PlanTables gets its cost from the same code
  // that writes.
  uint64_t bits = 0;
  for (size_t i = 0; i < kCodeLengthAlphabet;) {
    const uint8_t l = lengths[i];
    if (l == 0) {
      size_t run = 0;
      while (i + run < kCodeLengthAlphabet && run < 17 && lengths[i + run] == 0) run++;
      // Two zeros cost 8 bits either way, and the value 0 after 15 already means a length of 15.
      // Seventeen zeros become 15, 15: 8 bits instead of 68.
      if (run >= 3) {
        if (writer) {
          writer->PutBits(15, 4);
          writer->PutBits(uint32_t(run - 2), 4);
        }
        bits += 8;
        i += run;
        continue;
      }
    }
    if (l == 15) {
      if (writer) {
        writer->PutBits(15, 4);
        writer->PutBits(0, 4);
      }
      bits += 8;
    } else {
      if (writer) writer->PutBits(l, 4);
      bits += 4;
    }
    i++;
  }
  return bits;
}

TablePlan PlanTables(const uint8_t* lengths, const uint8_t* previous) {
  uint32_t price[kCodeLengthAlphabet];
  for (auto& p : price) p = 5 * 16;
  TablePlan plan;
  // The first pass prices each symbol at 5 bits; the second splits again with the real lengths of
  // the first pass's code.
  for (int pass = 0; pass < 2; pass++) {
    plan.tokens = SplitLengths(lengths, previous, price);
    uint32_t freq[kCodeLengthAlphabet] = {};
    for (const auto& t : plan.tokens) freq[t.symbol]++;
    plan.code.Build(freq, kCodeLengthAlphabet);
    // A symbol the last split did not use has no length, so it is priced at 15 bits: dear, but
    // still open to the next split.
    for (size_t s = 0; s < kCodeLengthAlphabet; s++)
      price[s] = plan.code.lengths[s] ? plan.code.lengths[s] * 16u : 15u * 16u;
  }
  plan.bits = 2 + PutAlphabetLengths(nullptr, plan.code.lengths);
  for (const auto& t : plan.tokens) plan.bits += plan.code.lengths[t.symbol] + t.extraBits;
  return plan;
}

const uint8_t kZeroLengths[kTableLengthCount] = {};

}  // namespace

uint64_t CodeTablesCost(const uint8_t* lengths, const uint8_t* previous, TableForm form) {
  const uint64_t full = PlanTables(lengths, kZeroLengths).bits;
  if (form == TableForm::Full) return full;
  const uint64_t diff = PlanTables(lengths, previous).bits;
  if (form == TableForm::Differences) return diff;
  return std::min(full, diff);
}

bool WriteCodeTables(BitWriter& writer, const uint8_t* lengths, const uint8_t* previous, TableForm form) {
  bool differences = form == TableForm::Differences;
  TablePlan plan;
  if (form == TableForm::Automatic) {
    TablePlan full = PlanTables(lengths, kZeroLengths);
    TablePlan diff = PlanTables(lengths, previous);
    // A tie goes to the full form.
    differences = diff.bits < full.bits;
    plan = differences ? std::move(diff) : std::move(full);
  } else {
    plan = PlanTables(lengths, differences ? previous : kZeroLengths);
  }
  writer.AlignToByte();
  writer.PutBits(0, 1);  // LZ block
  writer.PutBits(differences ? 1 : 0, 1);
  PutAlphabetLengths(&writer, plan.code.lengths);
  for (const auto& t : plan.tokens) {
    plan.code.Put(writer, t.symbol);
    if (t.extraBits) writer.PutBits(t.extra, t.extraBits);
  }
  return differences;
}
