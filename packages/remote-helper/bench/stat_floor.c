/* The floor of small requests: the system calls a helper cannot avoid for pipelined fs.stat (large
 * reads of the input, one lstat and one write per request) and the same answer bytes, with no
 * JSON reader or writer. Each line must look as compare_bench.py writes them: a numeric "id" and
 * a "path" without escapes.
 *   stat-floor <REQUESTS */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The text after `key` in the line, or NULL. */
static const char* after(const char* line, const char* end, const char* key) {
  const size_t n = strlen(key);
  for (const char* p = line; p + n <= end; ++p) {
    if (memcmp(p, key, n) == 0) return p + n;
  }
  return NULL;
}

static int write_all(const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(1, text, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    text += n;
    size -= (size_t)n;
  }
  return 0;
}

static char* put(char* o, const char* text, size_t n) {
  memcpy(o, text, n);
  return o + n;
}

/* A literal's bytes, its length known at compile time. */
#define PUT(o, literal) put((o), (literal), sizeof(literal) - 1)

static char* put_decimal(char* o, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *o++ = digits[--n];
  return o;
}

static const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return "symlink";
    case S_IFDIR: return "dir";
    case S_IFREG: return "file";
    default: return "other";
  }
}

/* Answers one line [line, end), its line feed excluded. */
static int answer(const char* line, const char* end) {
  const char* id = after(line, end, "\"id\":");
  const char* path = after(line, end, "\"path\":\"");
  if (id == NULL || path == NULL) return 0;
  const char* id_end = id;
  while (id_end < end && *id_end >= '0' && *id_end <= '9') ++id_end;
  const char* path_end = memchr(path, '"', (size_t)(end - path));
  if (path_end == NULL || path_end - path >= 4096) return 0;
  char name[4096];
  memcpy(name, path, (size_t)(path_end - path));
  name[path_end - path] = '\0';
  struct stat status;
  char out[8192];
  char* o = out;
  o = PUT(o, "{\"id\":");
  o = put(o, id, (size_t)(id_end - id));
  if (lstat(name, &status) != 0) {
    o = PUT(o, ",\"jsonrpc\":\"2.0\",\"error\":");
    o = put_decimal(o, (unsigned long long)errno);
    o = PUT(o, "}\n");
  } else {
    long long mtime = (long long)status.st_mtim.tv_sec;
    if (mtime < 0 && status.st_mtim.tv_nsec > 0) mtime += 1;
    const char* kind = kind_of(status.st_mode);
    o = PUT(o, ",\"jsonrpc\":\"2.0\",\"result\":{\"kind\":\"");
    o = put(o, kind, strlen(kind));
    o = PUT(o, "\",\"mode\":");
    o = put_decimal(o, (unsigned long long)(status.st_mode & 07777));
    o = PUT(o, ",\"mtime\":");
    if (mtime < 0) {
      *o++ = '-';
      mtime = -mtime;
    }
    o = put_decimal(o, (unsigned long long)mtime);
    o = PUT(o, ",\"size\":");
    o = put_decimal(o, (unsigned long long)status.st_size);
    o = PUT(o, "}}\n");
  }
  const size_t n = (size_t)(o - out);
  return write_all(out, n);
}

int main(void) {
  static char buffer[1 << 16];
  size_t held = 0;
  for (;;) {
    const ssize_t got = read(0, buffer + held, sizeof buffer - held);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    held += (size_t)got;
    char* start = buffer;
    char* lf;
    while ((lf = memchr(start, '\n', (size_t)(buffer + held - start))) != NULL) {
      if (answer(start, lf) != 0) return 1;
      start = lf + 1;
    }
    held = (size_t)(buffer + held - start);
    if (held == sizeof buffer) return 1; /* a line longer than the buffer: not a small request */
    memmove(buffer, start, held);
  }
}
