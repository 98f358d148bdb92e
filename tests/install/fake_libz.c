// A libz.so.1 that announces itself: a program that loads it in place of the system's writes
// the marker into its working directory and ends at once.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void announce(void) {
  int fd = open("fake-libz-loaded", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) close(fd);
  _exit(97);
}
