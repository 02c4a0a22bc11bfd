// fsync_copy FILE: syncs FILE to the disk; run.sh times cp followed by it,
// the floor for writing a file durably. Exit 1 when the sync fails.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const int fd = argc > 1 ? open(argv[1], O_RDONLY) : -1;
  if (fd < 0) return 1;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok ? 0 : 1;
}
