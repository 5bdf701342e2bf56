// An LD_PRELOAD library that makes chosen file-system calls of the helper fail, so that tests
// can check what install and uninstall leave behind after each failure or a SIGKILL, and what
// serve writes after a failed line.
//
// Environment:
//   IVRA_FAULTS      rules "call:nth:action" separated by commas. `nth` counts the call's
//                    matching calls from 1, or is "*" for every one; `action` is an errno number
//                    (the call then fails with it without doing anything), "kill" (SIGKILL
//                    before the call) or, for write and writev, "short" (the call writes only
//                    the first half of its bytes, at least one, and says so, as a full disk or
//                    a file size limit would). Example: "rename:2:28,copy_file_range:*:18".
//                    "netlinkT" (T a message type, such as netlink94) is a route netlink request
//                    of that type sent with sendto. Its errno EOPNOTSUPP is the kernel's own
//                    answer: the request goes out with a type above any the kernel knows, which
//                    every kernel answers so, as kernels that lack type T do; any other errno
//                    fails the sendto itself.
//   IVRA_FAULT_UNDER only calls on paths below this absolute prefix count (for calls taking a
//                    descriptor, the path the descriptor was opened with; standard output
//                    too, when it is such a file); nothing else is touched.
//   IVRA_FAULT_LOG   a file that gets one line "call path outcome" for each watched call, in
//                    order: the errno or "kill" of a fault, else "ok".
//
// Each wrapper reaches the next definition with dlsym(RTLD_NEXT), which is the sanitizer's
// interceptor in a sanitizer build and the C library otherwise.
#ifdef __linux__

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/netlink.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum Call {
  OPEN,
  READ,
  WRITE,
  WRITEV,
  COPY_FILE_RANGE,
  FSYNC,
  CLOSE,
  FCHMOD,
  CHMOD,
  RENAME,
  MKDIR,
  UNLINK,
  RMDIR,
  NETLINK,
  CALLS
};

constexpr const char* NAMES[CALLS] = {"open",   "read",  "write",  "writev", "copy_file_range", "fsync", "close",
                                      "fchmod", "chmod", "rename", "mkdir",  "unlink",          "rmdir", "netlink"};

constexpr int NONE = 0;
constexpr int KILL = -1;
constexpr int SHORT = -2;
constexpr int MAX_RULES = 8;

struct Rule {
  Call call;
  long nth;  // 0: every call
  int action;
  long message_type;  // NETLINK: the message type; else -1
};

Rule rules[MAX_RULES];
int rule_count = 0;
long counts[CALLS];  // watched calls so far
char under[PATH_MAX];
char log_path[PATH_MAX];

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The C library's own calls, for the log, which must not count or fail.
int real_open(const char* path, int flags, mode_t mode) {
  static auto f = next<int (*)(const char*, int, ...)>("open");
  return f(path, flags, mode);
}
ssize_t real_write(int fd, const void* data, size_t size) {
  static auto f = next<ssize_t (*)(int, const void*, size_t)>("write");
  return f(fd, data, size);
}
int real_close(int fd) {
  static auto f = next<int (*)(int)>("close");
  return f(fd);
}

void log_line(const char* text) {
  if (log_path[0] == '\0') return;
  int fd = real_open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  real_write(fd, text, strlen(text));
  real_close(fd);
}

bool parse_rule(const char* text, Rule& rule) {
  const char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  rule.message_type = -1;
  if (strncmp(text, "netlink", 7) == 0 && text + 7 < colon) {
    char* type_end = nullptr;
    rule.message_type = strtol(text + 7, &type_end, 10);
    if (type_end != colon) return false;
    colon = text + 7;  // the call's name ends before its type
  }
  int call = 0;
  while (call < CALLS &&
         (strlen(NAMES[call]) != size_t(colon - text) || strncmp(NAMES[call], text, size_t(colon - text)) != 0)) {
    ++call;
  }
  if (call == CALLS) return false;
  const char* nth = strchr(colon, ':') + 1;
  char* end = nullptr;
  rule.call = Call(call);
  rule.nth = nth[0] == '*' ? 0 : strtol(nth, &end, 10);
  const char* action = nth[0] == '*' ? nth + 1 : end;
  if (action == nullptr || action[0] != ':') return false;
  if (strncmp(action + 1, "kill", 4) == 0) {
    rule.action = KILL;
  } else if (strncmp(action + 1, "short", 5) == 0) {
    rule.action = SHORT;
  } else {
    rule.action = int(strtol(action + 1, nullptr, 10));
  }
  return true;
}

__attribute__((constructor)) void configure() {
  if (const char* prefix = getenv("IVRA_FAULT_UNDER")) snprintf(under, sizeof under, "%s", prefix);
  if (const char* path = getenv("IVRA_FAULT_LOG")) snprintf(log_path, sizeof log_path, "%s", path);
  const char* text = getenv("IVRA_FAULTS");
  for (const char* p = text; p != nullptr && *p != '\0' && rule_count < MAX_RULES;) {
    if (parse_rule(p, rules[rule_count])) ++rule_count;
    const char* comma = strchr(p, ',');
    p = comma == nullptr ? nullptr : comma + 1;
  }
}

bool watched(const char* path) {
  return under[0] != '\0' && path != nullptr && strncmp(path, under, strlen(under)) == 0;
}

// The path `fd` was opened with, when it is watched. Standard input and error never are: the
// latter carries the helper's reports.
bool watched_fd(int fd, char (&path)[PATH_MAX]) {
  if (fd == STDIN_FILENO || fd == STDERR_FILENO) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  return watched(path);
}

// Counts and logs a watched call; the action of the rule that hits it, NONE when none does. For
// an errno, errno is set. A kill never returns.
int inject_action(Call call, const char* path, long message_type = -1) {
  const long n = ++counts[call];
  char line[PATH_MAX + 64];
  for (int i = 0; i < rule_count; ++i) {
    const Rule& rule = rules[i];
    if (rule.call != call || (rule.nth != 0 && rule.nth != n) || rule.message_type != message_type) continue;
    if (rule.action == KILL) {
      snprintf(line, sizeof line, "%s %s kill\n", NAMES[call], path);
      log_line(line);
      ::kill(::getpid(), SIGKILL);
    }
    if (rule.action == SHORT) {
      snprintf(line, sizeof line, "%s %s short\n", NAMES[call], path);
      log_line(line);
      return SHORT;
    }
    snprintf(line, sizeof line, "%s %s %d\n", NAMES[call], path, rule.action);
    log_line(line);
    errno = rule.action;
    return rule.action;
  }
  snprintf(line, sizeof line, "%s %s ok\n", NAMES[call], path);
  log_line(line);
  return NONE;
}

// true when the call must fail, with errno set; a short write counts as no fault here.
bool inject(Call call, const char* path) { return inject_action(call, path) > 0; }

bool inject_path(Call call, const char* path) { return watched(path) && inject(call, path); }

bool inject_fd(Call call, int fd) {
  char path[PATH_MAX];
  return watched_fd(fd, path) && inject(call, path);
}

int inject_fd_action(Call call, int fd) {
  char path[PATH_MAX];
  return watched_fd(fd, path) ? inject_action(call, path) : NONE;
}

// Half of `size`, at least one byte.
size_t short_size(size_t size) { return size > 1 ? size / 2 : size; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static auto f = next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (inject_path(OPEN, path)) return -1;
  return f(path, flags, mode);
}

ssize_t read(int fd, void* data, size_t size) {
  static auto f = next<ssize_t (*)(int, void*, size_t)>("read");
  if (inject_fd(READ, fd)) return -1;
  return f(fd, data, size);
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto f = next<ssize_t (*)(int, const void*, size_t)>("write");
  const int action = inject_fd_action(WRITE, fd);
  if (action > 0) return -1;
  return f(fd, data, action == SHORT ? short_size(size) : size);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static auto f = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  const int action = inject_fd_action(WRITEV, fd);
  if (action > 0) return -1;
  if (action != SHORT) return f(fd, parts, count);
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += parts[i].iov_len;
  // The first half of the bytes: whole parts, then the start of the one it ends in.
  size_t left = short_size(total);
  struct iovec cut[IOV_MAX];
  int n = 0;
  for (int i = 0; i < count && left > 0 && n < IOV_MAX; ++i) {
    cut[n] = parts[i];
    if (cut[n].iov_len > left) cut[n].iov_len = left;
    left -= cut[n].iov_len;
    ++n;
  }
  return f(fd, cut, n);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* to, socklen_t to_size) {
  static auto f = next<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
  struct nlmsghdr header;
  bool watched_netlink = false;
  for (int i = 0; i < rule_count; ++i) watched_netlink = watched_netlink || rules[i].call == NETLINK;
  if (!watched_netlink || to == nullptr || to->sa_family != AF_NETLINK || size < sizeof header || size > 256) {
    return f(fd, data, size, flags, to, to_size);
  }
  memcpy(&header, data, sizeof header);
  char path[32];
  snprintf(path, sizeof path, "type-%u", unsigned(header.nlmsg_type));
  const int action = inject_action(NETLINK, path, header.nlmsg_type);
  if (action <= 0) return f(fd, data, size, flags, to, to_size);
  if (action != EOPNOTSUPP) return -1;
  unsigned char copy[256];
  memcpy(copy, data, size);
  header.nlmsg_type = 0xfff0;  // above RTM_MAX
  memcpy(copy, &header, sizeof header);
  return f(fd, copy, size, flags, to, to_size);
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t size, unsigned flags) {
  static auto f = next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  if (inject_fd(COPY_FILE_RANGE, out)) return -1;
  return f(in, in_offset, out, out_offset, size, flags);
}

int fsync(int fd) {
  static auto f = next<int (*)(int)>("fsync");
  if (inject_fd(FSYNC, fd)) return -1;
  return f(fd);
}

int close(int fd) {
  static auto f = next<int (*)(int)>("close");
  // A failed close still releases the descriptor on Linux, so the fault does too.
  if (inject_fd(CLOSE, fd)) {
    int saved = errno;
    f(fd);
    errno = saved;
    return -1;
  }
  return f(fd);
}

int fchmod(int fd, mode_t mode) {
  static auto f = next<int (*)(int, mode_t)>("fchmod");
  if (inject_fd(FCHMOD, fd)) return -1;
  return f(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  static auto f = next<int (*)(const char*, mode_t)>("chmod");
  if (inject_path(CHMOD, path)) return -1;
  return f(path, mode);
}

int rename(const char* from, const char* to) {
  static auto f = next<int (*)(const char*, const char*)>("rename");
  if (inject_path(RENAME, watched(from) ? from : to)) return -1;
  return f(from, to);
}

int mkdir(const char* path, mode_t mode) {
  static auto f = next<int (*)(const char*, mode_t)>("mkdir");
  if (inject_path(MKDIR, path)) return -1;
  return f(path, mode);
}

int unlink(const char* path) {
  static auto f = next<int (*)(const char*)>("unlink");
  if (inject_path(UNLINK, path)) return -1;
  return f(path);
}

int rmdir(const char* path) {
  static auto f = next<int (*)(const char*)>("rmdir");
  if (inject_path(RMDIR, path)) return -1;
  return f(path);
}

}  // extern "C"

#endif  // __linux__
