// Payload and journal costs: classifying a document reads only its first
// bytes whatever its size; a journal look-up reads its bucket in fixed chunks,
// so its cost follows the bucket's size, not the journal's.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/journal.h"
#include "common/common.h"
#include "payload/filetype.h"
#include "payload/results.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

std::string BenchFolder(const std::string& name) {
  std::string folder = DefaultTempFolder() + "velora-bench-" + name + "/";
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// A document of the given size in MiB, classified.
void BM_FileTypeOfLargeDocument(benchmark::State& state) {
  std::string folder = BenchFolder("filetype");
  std::string file = folder + "result.hl7";
  {
    std::ofstream out(file, std::ios::binary);
    out << "MSH|^~\\&|LAB|SUNRISE|C|H|20130312||ORU^R01|1|P|2.3.1\r";
    std::string block(1 << 20, 'x');
    for (int64_t i = 0; i < state.range(0); ++i) out << block;
  }
  for (auto _ : state) benchmark::DoNotOptimize(FileType(file));
  fs::remove_all(folder);
}
BENCHMARK(BM_FileTypeOfLargeDocument)->Arg(1)->Arg(64);

// A look-up in a bucket holding the given number of GUID records (the
// identifier looked for is absent, so the whole bucket is read).
void BM_JournalLookUp(benchmark::State& state) {
  std::string folder = BenchFolder("journal");
  std::string bucket;
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string id = getUniqueIdentifier();
    bucket += "\x01" "AAAAA" + id.substr(5);
  }
  std::ofstream(folder + "AAAAA.smdn", std::ios::binary) << bucket;
  std::string absent = "AAAAA" + getUniqueIdentifier().substr(5);
  for (auto _ : state) benchmark::DoNotOptimize(CheckSMDMessageID(folder, absent));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bucket.size()));
  fs::remove_all(folder);
}
BENCHMARK(BM_JournalLookUp)->Arg(10)->Arg(1000)->Arg(100000);

// Adding new identifiers to a journal spread over many buckets.
void BM_JournalAdd(benchmark::State& state) {
  std::string folder = BenchFolder("journal-add");
  for (auto _ : state) benchmark::DoNotOptimize(addSMDMessageID(folder, getUniqueIdentifier(), false));
  fs::remove_all(folder);
}
BENCHMARK(BM_JournalAdd);

// The summary of an HL7 file with many results.
void BM_HL7Summary(benchmark::State& state) {
  std::string folder = BenchFolder("hl7");
  ::setenv("VELORA_HOME", folder.c_str(), 1);
  ResetHL7ConvertFile();
  std::vector<std::string> lines = {
      "MSH|^~\\&|LAB|Sunrise^1|RECAPP|Harbour^2|20130312101500||ORU^R01|R1|P|2.3.1"};
  for (int64_t i = 0; i < state.range(0); ++i) {
    lines.push_back("PID|1||P" + std::to_string(i) + "||DOE^JO||19800102|F");
    lines.push_back("OBR|1|ORD|LAB" + std::to_string(i) + "|FBC^Full Blood Count|||201303110930");
    lines.push_back("OBX|1|NM|HB^Haemoglobin||140");
  }
  for (auto _ : state) {
    std::vector<std::string> copy = lines;
    benchmark::DoNotOptimize(getHL7info(copy));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_HL7Summary)->Arg(100)->Arg(2000);

}  // namespace
}  // namespace velora
