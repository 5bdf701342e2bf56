/* The floor of a directory listing: only the system calls a lister cannot avoid (readdir, one
 * fstatat per entry, readlinkat for links) and one printf per entry, no sorting or encoding.
 *   list-floor DIR */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: list-floor DIR\n");
    return 2;
  }
  DIR* dir = opendir(argv[1]);
  if (dir == NULL) {
    perror(argv[1]);
    return 1;
  }
  const int fd = dirfd(dir);
  char target[PATH_MAX + 1];
  struct dirent* item;
  while ((item = readdir(dir)) != NULL) {
    struct stat status;
    if (fstatat(fd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ssize_t n = 0;
    if (S_ISLNK(status.st_mode)) n = readlinkat(fd, item->d_name, target, PATH_MAX);
    target[n > 0 ? n : 0] = '\0';
    printf("%s %o %lld %lld %o %s\n", item->d_name, (unsigned)(status.st_mode & S_IFMT), (long long)status.st_size,
           (long long)status.st_mtim.tv_sec, (unsigned)(status.st_mode & 07777), target);
  }
  closedir(dir);
  return 0;
}
