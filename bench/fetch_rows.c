/*
 * End-to-end fetch: logs on, runs "SELECT * FROM bench" and reads every row through nemFetchRow,
 * touching every value as a host does (its tag, its length and its first byte, or the number),
 * then closes the result. Client CPU (getrusage of the whole process, user + system) and wall
 * time are taken around the request, the fetch loop and the close, as the libpq anchor takes them
 * around its query and its result loop; the logon lies outside.
 *
 *   kv_fetch_rows '<connection JSON>' ROWS
 *
 * Prints one line: RESULT mode=nemFetchRow rows=N cpu_ns_per_row=X user_s=U sys_s=S wall_s=W
 * bytes_per_row=B checksum=C. Any error, a malformed record or a row count other than ROWS fails.
 */
#include <kelvorinsql.h>

#include <endian.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

/* Big-endian numbers read as a C host reads them: one load and a byte swap. */
static uint64_t getU64(const unsigned char* p) {
  uint64_t u;
  memcpy(&u, p, sizeof u);
  return be64toh(u);
}

static uint32_t getU32(const unsigned char* p) {
  uint32_t u;
  memcpy(&u, p, sizeof u);
  return be32toh(u);
}

static double cpuSeconds(double* pUser, double* pSys) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  *pUser = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6;
  *pSys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
  return *pUser + *pSys;
}

static double wallSeconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int fail(const char* what, char* error) {
  fprintf(stderr, "%s: %s\n", what, error ? error : "(no text)");
  if (error) nemFreePointer(0, error);
  return 1;
}

/* Reads one record; adds the value bytes to *pValueBytes and a checksum of what it touched.
 * Returns the number of values, or -1 for a malformed record. */
static int touchRecord(const unsigned char* p, size_t n, uint64_t* pValueBytes, uint64_t* pSum) {
  size_t pos = 0;
  int values = 0;
  for (;;) {
    if (pos >= n) return -1;
    const unsigned char tag = p[pos++];
    switch (tag) {
      case 'Z':
        return pos == n ? values : -1;
      case 'N':
        break;
      case 'I':
        if (n - pos < 4) return -1;
        *pSum += getU32(p + pos);
        *pValueBytes += 4;
        pos += 4;
        break;
      case 'L':
      case 'D':
        if (n - pos < 8) return -1;
        *pSum += getU64(p + pos);
        *pValueBytes += 8;
        pos += 8;
        break;
      case 'B': case 'M': case 'S': case 'U': case 'V': case 'W': case 'X': case 'Y': {
        if (n - pos < 8) return -1;
        const uint64_t len = getU64(p + pos);
        pos += 8;
        if (len > n - pos) return -1;
        *pValueBytes += len;
        *pSum += len + (len ? p[pos] : 0);
        pos += (size_t)len;
        break;
      }
      default:
        return -1;
    }
    ++values;
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s '<connection JSON>' ROWS\n", argv[0]);
    return 2;
  }
  const long long expected = atoll(argv[2]);
  char* error = NULL;
  uint64_t connection = 0;
  nemCreateConnection(0, NULL, argv[1], &error, &connection);
  if (error) return fail("connect", error);

  char request[] = "SELECT * FROM bench";
  unsigned char noBinds[1] = {'Z'};
  double user0, sys0, user1, sys1;
  const double cpu0 = cpuSeconds(&user0, &sys0);
  const double wall0 = wallSeconds();

  uint64_t rows = 0;
  nemCreateRows(0, connection, request, sizeof noBinds, noBinds, &error, &rows);
  if (error) return fail("request", error);
  long long fetched = 0;
  uint64_t valueBytes = 0, sum = 0;
  for (;;) {
    int32_t recordBytes = 0;
    void* record = NULL;
    nemFetchRow(0, rows, &error, &recordBytes, &record);
    if (error) return fail("fetch", error);
    if (!record) break;
    const int values = touchRecord(record, (size_t)recordBytes, &valueBytes, &sum);
    nemFreePointer(0, record);
    if (values != 9) {
      fprintf(stderr, "row %lld: a malformed record (%d values)\n", fetched + 1, values);
      return 1;
    }
    ++fetched;
  }
  nemCloseRows(0, rows, &error);
  if (error) return fail("close", error);

  const double wall1 = wallSeconds();
  const double cpu1 = cpuSeconds(&user1, &sys1);
  nemCloseConnection(0, connection, &error);
  if (error) return fail("close connection", error);
  if (fetched != expected) {
    fprintf(stderr, "fetched %lld rows, expected %lld\n", fetched, expected);
    return 1;
  }
  printf("RESULT mode=nemFetchRow rows=%lld cpu_ns_per_row=%.1f user_s=%.3f sys_s=%.3f wall_s=%.3f "
         "bytes_per_row=%.1f checksum=%" PRIu64 "\n",
         fetched, (cpu1 - cpu0) * 1e9 / (double)fetched, user1 - user0, sys1 - sys0, wall1 - wall0,
         (double)valueBytes / (double)fetched, sum);
  return 0;
}
