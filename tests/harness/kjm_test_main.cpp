// main() of every test binary, the System V recorder and the product group's
// stand-in.
//
// shmget and semget are defined here, in the executable, so that they take the
// place of the C library's for the whole process (libkjmcs included): every key
// created is appended to the data root's .kjmtest/sysv file, which the end-of-test
// check reads. Child processes run this same binary and record the same way.
//
// getgrnam_r is defined here too: with KJM_TEST_NO_PRODUCT_GROUP in the
// environment the group "kjm" is not found, as on a machine without it; every
// other look-up goes to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kjm_test_internal.h"

namespace {

void record(char kind, long key, long id) {
  if (key == IPC_PRIVATE) return;
  const char *root = std::getenv("AKJ_DATA_ROOT");
  if (root == nullptr) return;
  char path[4096], line[64];
  std::snprintf(path, sizeof path, "%s/.kjmtest/sysv", root);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  int n = std::snprintf(line, sizeof line, "%c %ld %ld\n", kind, key, id);
  ssize_t w = write(fd, line, static_cast<size_t>(n));
  (void)w;
  close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int shmget(key_t key, size_t size, int flags) {
  long id = syscall(SYS_shmget, key, size, flags);
  if (id >= 0 && (flags & IPC_CREAT)) record('m', key, id);
  return static_cast<int>(id);
}

extern "C" __attribute__((visibility("default"))) int semget(key_t key, int nsems, int flags) {
  long id = syscall(SYS_semget, key, nsems, flags);
  if (id >= 0 && (flags & IPC_CREAT)) record('s', key, id);
  return static_cast<int>(id);
}

extern "C" __attribute__((visibility("default"))) int getgrnam_r(const char *name, struct group *grp, char *buf,
                                                               size_t buflen, struct group **result) {
  using Lookup = int (*)(const char *, struct group *, char *, size_t, struct group **);
  static Lookup next = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getgrnam_r"));
  if (name != nullptr && std::strcmp(name, "kjm") == 0 &&
      std::getenv(kjmtest::internal::kNoProductGroupVariable) != nullptr) {
    *result = nullptr;
    return 0;
  }
  if (next == nullptr) {
    *result = nullptr;
    return ENOSYS;
  }
  return next(name, grp, buf, buflen, result);
}

namespace kjmtest::internal {

std::vector<RecordedObject> RecordedObjects(const std::string &root) {
  std::vector<RecordedObject> objects;
  std::ifstream f(root + "/.kjmtest/sysv");
  char kind;
  long key, id;
  while (f >> kind >> key >> id)
    objects.push_back({kind, static_cast<int32_t>(key), static_cast<int>(id)});
  return objects;
}

}  // namespace kjmtest::internal

#if defined(__SANITIZE_ADDRESS__)
// A test of the kernel loads the queue manager library and, through the channel library, the
// application library, which share components (one copy of each at run time): the sanitizer's
// one-definition check at its full level would stop it before main, at the listing of its tests
// as well; it still reports two definitions of one global with different sizes.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() {
  return "detect_odr_violation=1";
}
#endif

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--kjm-child") == 0)
    return kjmtest::internal::RunChild(argc, argv);
  // Keys come from the low bits of inode numbers, so tests running side by side
  // can derive the same key from different files; each test process gets System V
  // objects of its own, and its children and the programs it runs share them.
  // Without the right to do so (not root, no user namespaces) the end-of-test
  // check tells other tests' objects apart as well as it can.
  if (std::getenv("KJM_TEST_SHARED_IPC") == nullptr && unshare(CLONE_NEWIPC) != 0)
    std::fprintf(stderr, "note: no System V namespace of its own for this test (%s)\n", std::strerror(errno));
  // Before any thread: a mount namespace of its own may be needed for the product user.
  if (const std::string note = kjmtest::internal::ProvideDeclaredProductUser(); !note.empty())
    std::fprintf(stderr, "note: the product user kjm is not known to this test: %s\n", note.c_str());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
