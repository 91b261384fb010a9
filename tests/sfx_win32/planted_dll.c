/* A DLL that stands beside the test program, as a planted copy would stand beside a
   downloaded package. The module must never load it. */
__declspec(dllexport) int ZefPlantedMarker(void) { return 42; }
