// Translation of a 1 MB request text against a plain copy of the same text: the lexer makes one
// pass and its patterns are anchored, so the ratio stays constant as the text grows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/KelvorinConnection.h"
#include "requests/KelvorinRows.h"
#include "requests/NativeSQL.h"

namespace {

using namespace kelvorinsql;

// Mixed request text: plain SQL, quotes, comments, line ends and escape clauses.
std::string requestText(std::size_t nBytes) {
  static const std::string PIECE =
      "SELECT a, {fn UCASE(b)}, {fn CONCAT(c, {fn LCASE(d)})} FROM t\n"
      "WHERE e = 'it''s {not} an escape' AND f > {d '2024-01-31'} -- note {x}\r\n"
      "/* block ( comment ) */ AND {fn TIMESTAMPADD(SQL_TSI_HOUR, 2, g)} < {fn NOW()};\n";
  std::string s;
  s.reserve(nBytes + PIECE.size());
  while (s.size() < nBytes) s += PIECE;
  return s;
}

void translateText(benchmark::State& state, const std::string& sText) {
  ConParams params;
  kelvorinConnection con(params);
  auto stmt = std::make_shared<kelvorinStatement>(&con, sText);
  for (auto _ : state) {
    KelvorinRows rows(stmt, true);
    platform::Error err = toNativeSQL(rows);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(rows.m_sNativeSQL.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sText.size()));
}

void BM_NativeSQLTranslate(benchmark::State& state) {
  translateText(state, requestText(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_NativeSQLTranslate)->Arg(1 << 16)->Arg(1 << 20);

// A long run of plain text without any escape, and one dense with nested blocks.
void BM_NativeSQLTranslatePlain(benchmark::State& state) {
  translateText(state, std::string(static_cast<std::size_t>(state.range(0)), 'x'));
}
BENCHMARK(BM_NativeSQLTranslatePlain)->Arg(1 << 20);

// The baseline: a plain copy of the same 1 MB text.
void BM_PlainCopy(benchmark::State& state) {
  const std::string sText = requestText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string sCopy = sText;
    benchmark::DoNotOptimize(sCopy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(sText.size()));
}
BENCHMARK(BM_PlainCopy)->Arg(1 << 20);

}  // namespace
