// Default options of the sanitizer runtimes, read before main: the suppression files of this
// folder, and stacks that show both sides of a report.
extern "C" {

// The agent ends with _exit while tasks it has stopped may still be unjoined, as its shut-down
// does not wait for them; for it alone those threads are no report.
#ifdef TOLVANE_SANITIZE_UNJOINED_AT_EXIT
#define TOLVANE_TSAN_THREAD_LEAKS " report_thread_leaks=0"
#else
#define TOLVANE_TSAN_THREAD_LEAKS ""
#endif

__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "suppressions=" TOLVANE_SANITIZE_DIR
         "/tsan.supp second_deadlock_stack=1 history_size=4" TOLVANE_TSAN_THREAD_LEAKS;
}

// Fast DDS 2.9 frees its StatisticsWriterImpl through an RTPSWriter pointer with the size of
// the latter; AddressSanitizer can switch that check off only as a whole.
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "suppressions=" TOLVANE_SANITIZE_DIR
         "/asan.supp detect_stack_use_after_return=1 strict_init_order=1 new_delete_type_mismatch=0";
}

__attribute__((used, visibility("default"))) const char* __lsan_default_options() {
  return "suppressions=" TOLVANE_SANITIZE_DIR "/lsan.supp";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "print_stacktrace=1 halt_on_error=1";
}

}
