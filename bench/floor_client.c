/* The physical floor of one invocation: a static C program that makes the same single POST
 * with the same headers as velquoran-cli and prints the reply body, doing nothing else.
 *
 *   velquoran_floor_client PORT PATH BODY
 *
 * The body is framed by the reply's content-length (or the end of the connection) and copied
 * to standard output in the blocks in which it arrives. */

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BLOCK = 1 << 20 };

static char block[BLOCK];

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* The content-length of a reply head, or -1 when it has none. */
static long long content_length(const char* head, size_t size) {
  const char* p = head;
  const char* end = head + size;
  while (p < end) {
    const char* eol = memchr(p, '\n', (size_t)(end - p));
    if (eol == NULL) break;
    if ((size_t)(eol - p) > 15 && strncasecmp(p, "content-length:", 15) == 0) {
      return strtoll(p + 15, NULL, 10);
    }
    p = eol + 1;
  }
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s PORT PATH BODY\n", argv[0]);
    return 2;
  }
  const char* port = argv[1];
  const char* path = argv[2];
  const char* body = argv[3];

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    perror("connect");
    return 2;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const int head = snprintf(block, BLOCK,
                            "POST %s HTTP/1.1\r\ncontent-type: application/json\r\n"
                            "accept: */*\r\ncontent-length: %zu\r\nhost: 127.0.0.1:%s\r\n\r\n%s",
                            path, strlen(body), port, body);
  if (head < 0 || head >= BLOCK || write_all(fd, block, (size_t)head) != 0) return 2;

  /* Read until the head is complete, then copy the body block by block. */
  size_t filled = 0;
  char* body_start = NULL;
  while (body_start == NULL) {
    const ssize_t n = read(fd, block + filled, BLOCK - filled);
    if (n <= 0) return 2;
    filled += (size_t)n;
    char* blank = memmem(block, filled, "\r\n\r\n", 4);
    if (blank != NULL) body_start = blank + 4;
  }
  long long left = content_length(block, (size_t)(body_start - block));
  size_t have = filled - (size_t)(body_start - block);
  if (left >= 0 && (long long)have > left) have = (size_t)left;
  if (write_all(1, body_start, have) != 0) return 2;
  if (left >= 0) left -= (long long)have;
  while (left != 0) {
    const ssize_t n = read(fd, block, left > 0 && left < BLOCK ? (size_t)left : BLOCK);
    if (n < 0) return 2;
    if (n == 0) break;
    if (write_all(1, block, (size_t)n) != 0) return 2;
    if (left > 0) left -= n;
  }
  close(fd);
  return 0;
}
