// GCC's comparison tracing also reports float and double comparisons, which
// libFuzzer has no hooks for; they carry no useful guidance, so they end here.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
