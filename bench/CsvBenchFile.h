// The CSV file of the CSV benchmarks, written once per run into a temporary directory:
// KV_CSV_BENCH_MB megabytes (default 1024, 1 in the smoke run) of eight columns of typical data (integers, decimals,
// short names, dates, 26-byte timestamps, about a tenth NULL, some quoted texts with separators
// and doubled quotes, and one record in eight holding a quoted field that spans two or three
// lines; a quarter of the records end in CR LF).
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "Smoke.h"

namespace kvbench {

struct CsvFile {
  std::string sPath;
  std::uint64_t uBytes = 0;
  std::uint64_t uRecords = 0;  // data records, header not counted

  CsvFile() {
    std::size_t nMegabytes = sized<std::size_t>(1024, 1);
    if (const char* pc = std::getenv("KV_CSV_BENCH_MB")) nMegabytes = std::strtoul(pc, nullptr, 10);
    std::string sDir = (std::filesystem::temp_directory_path() / "kvcsvbenchXXXXXX").string();
    if (mkdtemp(sDir.data()) == nullptr) std::abort();
    sPath = sDir + "/bench.csv";
    std::FILE* f = std::fopen(sPath.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::string s = "id,amount,name,city,day,stamp,note,code\n";
    const char* const apcNames[] = {"Modesto", "Stanislaus County", "Turlock", "Oakdale",
                                    "Riverbank", "Ceres", "Hughson"};
    const char* const apcCities[] = {"Salida", "\"Modesto, CA\"", "Patterson",
                                     "\"Waterford, \"\"Old Town\"\"\"", "Empire"};
    std::mt19937_64 rng(34);
    std::uint64_t uTarget = static_cast<std::uint64_t>(nMegabytes) << 20;
    char ac[160];
    while (uBytes + s.size() < uTarget) {
      for (int nBatch = 0; nBatch < 1000; ++nBatch) {
        std::uint64_t u = rng();
        ++uRecords;
        int n = std::snprintf(ac, sizeof ac, "%llu,%llu.%02u,%s,%s,2024-%02u-%02u,",
                              static_cast<unsigned long long>(uRecords),
                              static_cast<unsigned long long>(u % 1000000),
                              static_cast<unsigned>(u >> 20) % 100, apcNames[(u >> 27) % 7],
                              (u >> 30) % 10 == 0 ? "" : apcCities[(u >> 34) % 5],
                              static_cast<unsigned>(1 + (u >> 37) % 12),
                              static_cast<unsigned>(1 + (u >> 41) % 28));
        s.append(ac, static_cast<std::size_t>(n));
        if ((u >> 46) % 10 != 0) {
          n = std::snprintf(ac, sizeof ac, "2024-02-%02u 10:11:12.%06u",
                            static_cast<unsigned>(10 + (u >> 47) % 19),
                            static_cast<unsigned>(u % 1000000));
          s.append(ac, static_cast<std::size_t>(n));
        }
        s += ',';
        switch ((u >> 50) % 8) {
          case 0:
            s += "\"first line of a note\nsecond line, with a comma\r\nthird \"\"quoted\"\"\"";
            break;
          case 1:
            s += "\"a note with \"\"quotes\"\" and, a comma\"";
            break;
          case 2:
            break;
          default:
            s += "a plain note of some forty characters";
        }
        n = std::snprintf(ac, sizeof ac, ",C-%05u", static_cast<unsigned>((u >> 53) % 100000));
        s.append(ac, static_cast<std::size_t>(n));
        s += (u >> 60) % 4 == 0 ? "\r\n" : "\n";
      }
      if (std::fwrite(s.data(), 1, s.size(), f) != s.size()) std::abort();
      uBytes += s.size();
      s.clear();
    }
    if (std::fclose(f) != 0) std::abort();
  }
  ~CsvFile() { std::filesystem::remove_all(std::filesystem::path(sPath).parent_path()); }
};

inline const CsvFile& csvFile() {
  static const CsvFile s_file;
  return s_file;
}

}  // namespace kvbench
