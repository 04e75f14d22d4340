# The R host: calls the rnem family the way R's foreign-function interface does. Every argument of
# a .C call is a pointer to an R vector's data: 64-bit numbers and addresses travel as raw(8)
# vectors (little-endian), counts as integer(1), texts as character vectors (char **). Texts and
# buffers the library hands out come back as (byte count, address) pairs and are copied into R
# memory by rnemFreeCharPointer and rnemFreeRawPointer, which also free them.
#   Rscript host.R LIBRARY EXPECT_FILE
# EXPECT_FILE holds "key<TAB>value" lines (host_query.py).
args <- commandArgs(trailingOnly = TRUE)
lines <- readLines(args[2], encoding = "UTF-8")
tab <- regexpr("\t", lines, fixed = TRUE)
expected <- setNames(substring(lines, tab + 1), substring(lines, 1, tab - 1))
dyn.load(args[1])

failures <- character(0)
check <- function(ok, what) if (!isTRUE(ok)) failures <<- c(failures, what)

u64 <- function(x) {
  r <- raw(8)
  for (i in 1:8) {
    r[i] <- as.raw(x %% 256)
    x <- x %/% 256
  }
  r
}
num <- function(r) sum(as.numeric(r) * 256^(0:7))
hex <- function(r) if (is.null(r)) "null" else paste(as.character(r), collapse = "")
LOG <- u64(0)

# The error pair of a call: NULL for (0, 0), else the text, copied and freed.
error_of <- function(result, count_at) {
  count <- result[[count_at]]
  if (count == 0L && num(result[[count_at + 1]]) == 0) return(NULL)
  .C("rnemFreeCharPointer", LOG, count, result[[count_at + 1]], strrep(" ", count - 1L))[[4]]
}
raw_of <- function(count, address) {
  if (num(address) == 0) return(NULL)
  .C("rnemFreeRawPointer", LOG, as.integer(count), address, raw(count))[[4]]
}

# Little-endian bind buffer; a 64-bit integer travels as decimal text.
tag <- function(t) charToRaw(t)
with_length <- function(t, bytes) c(tag(t), u64(length(bytes)), bytes)
text_value <- function(t, s) with_length(t, charToRaw(enc2utf8(s)))
binds <- c(tag("I"), writeBin(42L, raw(), size = 4, endian = "little"),
           text_value("L", "-5000000000"),
           tag("D"), writeBin(2.5, raw(), size = 8, endian = "little"),
           text_value("S", "Z\u00fcrich"), tag("N"), text_value("M", "12.34"),
           with_length("B", as.raw(c(0x00, 0xff, 0x10))), text_value("U", "2024-02-29"),
           tag("Z"), tag("Z"))

# A little-endian row batch as R values, for a look at what a binding makes of it.
decode_batch <- function(b) {
  rows <- list()
  pos <- 1
  row <- list()
  le_length <- function(at) num(b[at:(at + 7)])
  while (pos <= length(b)) {
    t <- rawToChar(b[pos])
    pos <- pos + 1
    if (t == "Z") {
      if (length(row) == 0) break
      rows[[length(rows) + 1]] <- row
      row <- list()
    } else if (t == "N") {
      row[[length(row) + 1]] <- NA
    } else if (t == "I") {
      row[[length(row) + 1]] <- readBin(b[pos:(pos + 3)], "integer", size = 4, endian = "little")
      pos <- pos + 4
    } else if (t == "D") {
      row[[length(row) + 1]] <- readBin(b[pos:(pos + 7)], "double", size = 8, endian = "little")
      pos <- pos + 8
    } else {
      n <- le_length(pos)
      bytes <- if (n > 0) b[(pos + 8):(pos + 7 + n)] else raw(0)
      row[[length(row) + 1]] <- if (t == "B") bytes else rawToChar(bytes)
      pos <- pos + 8 + n
    }
  }
  rows
}

desired <- function(n) if (n < 0) as.raw(rep(0xff, 8)) else rev(u64(n))  # 8 bytes, big-endian
fetch <- function(rows, n) {
  r <- .C("rnemFetchRows", LOG, rows, integer(1), raw(8), u64(99), desired(n), u64(99), raw(8))
  list(error = error_of(r, 3), count = num(r[[5]]), bytes = num(r[[7]]),
       batch = raw_of(num(r[[7]]), r[[8]]))
}
metadata <- function(rows) {
  r <- .C("rnemResultMetaData", LOG, rows, integer(1), raw(8), raw(8), integer(1), raw(8))
  list(error = error_of(r, 3), activity = num(r[[5]]), meta = raw_of(r[[6]], r[[7]]))
}
next_result <- function(rows) {
  r <- .C("rnemNextResult", LOG, rows, integer(1), raw(8), "?")
  list(error = error_of(r, 3), avail = r[[5]])
}
close_rows <- function(rows) error_of(.C("rnemCloseRows", LOG, rows, integer(1), raw(8)), 3)

r <- .C("rnemParseParams", expected[["connect"]], integer(1), raw(8), u64(99), integer(1))
check(is.null(error_of(r, 2)) && num(r[[4]]) == 0 && r[[5]] == 1L, "rnemParseParams (immediate is on by default)")

r <- .C("rnemCreateConnection", LOG, expected[["version"]], expected[["connect"]], integer(1),
        raw(8), raw(8))
connect_error <- error_of(r, 4)
check(is.null(connect_error), paste("rnemCreateConnection:", connect_error))
if (is.null(connect_error)) {
  conn <- r[[6]]
  text <- paste("SELECT * FROM t WHERE a=? AND b=? AND c=? AND d=? AND e=? AND f=? AND g=?",
                "AND h=?; SELECT 2 AS n")
  r <- .C("rnemCreateRows", LOG, conn, text, u64(length(binds)), binds, integer(1), raw(8), raw(8))
  request_error <- error_of(r, 6)
  check(is.null(request_error), paste("rnemCreateRows:", request_error))
  rows <- r[[8]]

  m <- metadata(rows)
  check(is.null(m$error) && hex(m$meta) == expected[["meta1"]],
        paste("metadata:", m$error, hex(m$meta)))
  check(m$activity == as.numeric(expected[["activity1"]]), paste("activity count", m$activity))
  if (!is.null(m$meta)) {  # the first column's name, from the (big-endian) metadata record
    name_length <- sum(as.numeric(m$meta[2:9]) * 256^(7:0))
    check(rawToChar(m$meta[10:(9 + name_length)]) == "c_integer", "first column name")
  }

  f <- fetch(rows, 1)
  check(is.null(f$error) && f$count == 1 && hex(f$batch) == paste0(expected[["row1_le"]], "5a"),
        paste("batch of 1:", f$error, f$count, hex(f$batch)))
  values <- if (is.null(f$batch)) list() else decode_batch(f$batch)[[1]]
  check(length(values) == 9 && identical(values[[1]], 42L) && values[[2]] == "-5000000000" && values[[3]] == 2.5 &&
        values[[4]] == 'say "hi" <&>' && values[[5]] == "123.45" &&
        identical(values[[8]], as.raw(c(0x00, 0xff, 0x10))), "values of the first row")
  f <- fetch(rows, -1)
  check(is.null(f$error) && f$count == 1 && hex(f$batch) == paste0(expected[["row2_le"]], "5a"),
        paste("batch of the rest:", f$error, f$count, hex(f$batch)))
  f <- fetch(rows, 5)
  check(is.null(f$error) && f$count == 0 && f$bytes == 0 && is.null(f$batch),
        paste("batch past the end:", f$error, f$count))

  n <- next_result(rows)
  check(is.null(n$error) && n$avail == "Y", paste("next result:", n$error, n$avail))
  m <- metadata(rows)
  check(is.null(m$error) && hex(m$meta) == expected[["meta2"]],
        paste("second metadata:", m$error, hex(m$meta)))
  f <- fetch(rows, -1)
  check(is.null(f$error) && f$count == 1 && hex(f$batch) == paste0(expected[["row3_le"]], "5a"),
        paste("second result's rows:", f$error, hex(f$batch)))
  n <- next_result(rows)
  check(is.null(n$error) && n$avail == "N", paste("no third result:", n$error, n$avail))

  check(is.null(close_rows(rows)), "rnemCloseRows")
  check(identical(close_rows(rows), paste(num(rows), "is not a valid rows handle")),
        "closing twice")
  r <- .C("rnemCloseConnection", LOG, conn, integer(1), raw(8))
  close_error <- error_of(r, 3)
  check(is.null(close_error), paste("rnemCloseConnection:", close_error))
}

if (length(failures) > 0) {
  writeLines(failures)
  quit(status = 1)
}
writeLines("ok")
