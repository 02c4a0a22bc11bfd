// fsync_copy FILE: syncs FILE to the disk; run.sh times cp followed by it,
// the floor for writing a file durably. Exit 1 when the sync fails.
#include "blockcache/bc_os.h"

int main(int argc, char** argv) {
  int err = 0;
  const int fd = argc > 1 ? bcos::open_file(argv[1], true, false, &err) : -1;
  if (fd < 0) return 1;
  const bool ok = bcos::sync(bc_io_step::file_sync, fd, &err);
  bcos::close_quietly(fd);
  return ok ? 0 : 1;
}
