// A stand-in for a disk whose write-back failed, preloaded into the program
// by durable_finish_test.sh: fsync and fdatasync fail with EIO on files
// (STIRREEL_SYNC_FAILS=file) or on folders (STIRREEL_SYNC_FAILS=folder), and
// do their real work otherwise.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool fails(int fd) {
  const char* which = std::getenv("STIRREEL_SYNC_FAILS");
  struct stat status = {};
  if (which == nullptr || ::fstat(fd, &status) != 0) return false;
  const bool folder = S_ISDIR(status.st_mode);
  return std::strcmp(which, folder ? "folder" : "file") == 0;
}

using sync_call = int (*)(int);

int forward(const char* name, int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  const auto real = reinterpret_cast<sync_call>(::dlsym(RTLD_NEXT, name));
  return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return forward("fsync", fd); }
extern "C" int fdatasync(int fd) { return forward("fdatasync", fd); }
