/*
 * Runs a SELECT with one bound parameter through libkelvorinsql and prints the result as a table.
 *
 *   select '<connection JSON>' [minimum number of moons]
 *
 * The connection JSON is an object of strings, for example
 *   {"host": "127.0.0.1", "dbs_port": "1025", "sslmode": "DISABLE", "cop": "false",
 *    "user": "guest", "password": "please"}
 *
 * Build against the installed library:
 *   cc select.c $(pkg-config --cflags --libs kelvorinsql) -o select
 */
#include <kelvorinsql.h>

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define REQUEST_TEXT \
  "SELECT name, moons, radius_km, discovered FROM planets WHERE moons >= ? ORDER BY moons DESC"

/* The library hands out C memory that the caller gives back through nemFreePointer. */
static int report(const char* what, char* error) {
  fprintf(stderr, "%s: %s\n", what, error);
  nemFreePointer(0, error);
  return 1;
}

/* Big-endian numbers, as the general family writes them. */
static uint64_t getU64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return u;
}
static uint32_t getU32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static void putU32(unsigned char* p, uint32_t u) {
  for (int i = 3; i >= 0; --i, u >>= 8) p[i] = (unsigned char)u;
}

/* A growing list of texts: the column names, then the cells row by row. */
typedef struct {
  char** items;
  size_t count, capacity;
} Texts;

static void add(Texts* t, char* s) {
  if (t->count == t->capacity) {
    t->capacity = t->capacity ? 2 * t->capacity : 16;
    t->items = realloc(t->items, t->capacity * sizeof *t->items);
    if (!t->items) abort();
  }
  t->items[t->count++] = s;
}

static char* copyText(const unsigned char* p, size_t n) {
  char* s = malloc(n + 1);
  if (!s) abort();
  memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

static char* format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static char* format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(NULL, 0, fmt, ap);
  va_end(ap);
  char* s = malloc((size_t)n + 1);
  if (!s) abort();
  va_start(ap, fmt);
  vsnprintf(s, (size_t)n + 1, fmt, ap);
  va_end(ap);
  return s;
}

/* One value of a row record: a tag and its payload. Returns the bytes read, 0 for a bad record. */
static size_t readValue(const unsigned char* p, size_t left, char** text) {
  if (left < 1) return 0;
  const unsigned char tag = p[0];
  switch (tag) {
    case 'N':
      *text = format("NULL");
      return 1;
    case 'I':
      if (left < 5) return 0;
      *text = format("%" PRId32, (int32_t)getU32(p + 1));
      return 5;
    case 'L':
      if (left < 9) return 0;
      *text = format("%" PRId64, (int64_t)getU64(p + 1));
      return 9;
    case 'D': {
      if (left < 9) return 0;
      uint64_t u = getU64(p + 1);
      double d;
      memcpy(&d, &u, sizeof d);
      *text = format("%g", d);
      return 9;
    }
    case 'B':
    case 'M':
    case 'S':
    case 'U':
    case 'V':
    case 'W':
    case 'X':
    case 'Y': {
      if (left < 9) return 0;
      uint64_t n = getU64(p + 1);
      if (n > left - 9) return 0;
      if (tag != 'B') {
        *text = copyText(p + 9, (size_t)n);
      } else { /* bytes, shown in hexadecimal */
        *text = malloc(2 * (size_t)n + 1);
        if (!*text) abort();
        for (uint64_t i = 0; i < n; ++i) sprintf(*text + 2 * i, "%02x", p[9 + i]);
        (*text)[2 * n] = '\0';
      }
      return 9 + (size_t)n;
    }
    default:
      return 0;
  }
}

/* The column names (and their type letters) from the metadata record. Returns the column count,
 * or -1 for a record that cannot be read. */
static int readColumns(const unsigned char* p, size_t n, Texts* names, char* letters) {
  size_t pos = 0;
  int columns = 0;
  while (pos < n && p[pos] != 'Z') {
    char* field[3];
    for (int f = 0; f < 3; ++f) { /* name, type name, type letter: S fields */
      if (pos + 9 > n || p[pos] != 'S') return -1;
      uint64_t len = getU64(p + pos + 1);
      if (len > n - pos - 9) return -1;
      field[f] = copyText(p + pos + 9, (size_t)len);
      pos += 9 + (size_t)len;
    }
    add(names, field[0]);
    letters[columns] = field[2][0];
    free(field[1]);
    free(field[2]);
    for (int f = 0; f < 3; ++f) { /* byte count, precision, scale: L fields, or N */
      if (pos < n && p[pos] == 'N') {
        pos += 1;
      } else {
        if (pos + 9 > n || p[pos] != 'L') return -1;
        pos += 9;
      }
    }
    pos += 1; /* nullable: T or F */
    if (++columns == 64) return -1;
  }
  return columns;
}

static void printTable(const Texts* t, int columns, const char* letters) {
  size_t width[64] = {0};
  for (size_t i = 0; i < t->count; ++i) {
    size_t n = strlen(t->items[i]);
    if (n > width[i % columns]) width[i % columns] = n;
  }
  for (size_t i = 0; i < t->count; ++i) {
    int c = (int)(i % columns);
    /* Numbers line up on the right, once past the header. */
    int right = i >= (size_t)columns && strchr("idlm", letters[c]) != NULL;
    int last = c == columns - 1;
    fputs(c ? " | " : "", stdout);
    /* The last column is not padded on the right: no blanks at the ends of lines. */
    printf(right ? "%*s" : "%-*s", right || !last ? (int)width[c] : 0, t->items[i]);
    if (last) printf("\n");
    if (i == (size_t)columns - 1) { /* the line under the header */
      for (int k = 0; k < columns; ++k) {
        fputs(k ? "-+-" : "", stdout);
        for (size_t w = 0; w < width[k]; ++w) putchar('-');
      }
      printf("\n");
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s '<connection JSON>' [minimum number of moons]\n", argv[0]);
    return 2;
  }
  const int32_t minimum = argc > 2 ? (int32_t)atoi(argv[2]) : 2;
  char* error = NULL;
  uint64_t connection = 0;
  nemCreateConnection(0, NULL, argv[1], &error, &connection);
  if (error) return report("connect", error);

  /* The bind buffer: one row holding one INTEGER (tag I, 4 bytes big-endian), the row's end Z,
   * then the buffer's end Z. */
  unsigned char binds[7] = {'I', 0, 0, 0, 0, 'Z', 'Z'};
  putU32(binds + 1, (uint32_t)minimum);
  char request[] = REQUEST_TEXT;
  uint64_t rows = 0;
  nemCreateRows(0, connection, request, sizeof binds, binds, &error, &rows);
  if (error) {
    int status = report("request", error);
    nemCloseConnection(0, connection, NULL);
    return status;
  }

  Texts table = {0};
  char letters[64];
  int columns = -1;
  const char* problem = NULL; /* a result this program cannot show */
  int32_t metadataBytes = 0;
  void* metadata = NULL;
  nemResultMetaData(0, rows, &error, NULL, NULL, NULL, &metadataBytes, &metadata);
  if (!error) {
    columns = readColumns(metadata, (size_t)metadataBytes, &table, letters);
    nemFreePointer(0, metadata);
    if (columns <= 0) problem = "metadata that cannot be read";
  }

  int fetched = 0;
  while (!error && !problem) {
    int32_t recordBytes = 0;
    void* record = NULL;
    nemFetchRow(0, rows, &error, &recordBytes, &record);
    if (error || !record) break; /* no record: the rows have all been read */
    const unsigned char* p = record;
    size_t pos = 0;
    for (int c = 0; c < columns && !problem; ++c) {
      char* text = NULL;
      size_t used = readValue(p + pos, (size_t)recordBytes - pos, &text);
      if (!used) problem = "a row record that cannot be read";
      else add(&table, text);
      pos += used;
    }
    nemFreePointer(0, record);
    ++fetched;
  }

  if (!error && !problem) {
    printTable(&table, columns, letters);
    printf("(%d rows)\n", fetched);
    /* A request of one statement has no further result: the answer is N. */
    char more = 'N';
    nemNextResult(0, rows, &error, &more);
    if (!error && more == 'Y') printf("(the request has further results)\n");
  }
  int status = error ? report("result", error) : 0;
  if (problem) {
    fprintf(stderr, "result: %s\n", problem);
    status = 1;
  }

  error = NULL;
  nemCloseRows(0, rows, &error);
  if (error) status = report("close result", error);
  nemCloseConnection(0, connection, &error);
  if (error) status = report("close connection", error);

  for (size_t i = 0; i < table.count; ++i) free(table.items[i]);
  free(table.items);
  return status;
}
