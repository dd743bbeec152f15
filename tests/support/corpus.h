// SPDX-License-Identifier: MIT
// The shared corpora's bookkeeping for the tests that load every file of them: what the stock
// libraries did with each file (observed/probe_results.tsv), and what each file must do here.
#pragma once

#include <map>
#include <optional>
#include <string>

// One row of observed/probe_results.tsv: what one stock library did with one file.
struct ProbeRow {
  std::string library;  // png, jpeg, j2k, tiff or pixbuf
  std::string outcome;  // loads, refused or TIMEOUT
  std::string detail;   // "OK WxH key=value ..." or the library's error
  bool loads = false;   // outcome "loads", with the size in the detail
  int width = 0;
  int height = 0;
};

// Per file: the row of the format's own library (png, jpeg, j2k, tiff) and gdk-pixbuf's row.
struct ProbeResults {
  std::optional<ProbeRow> library;
  std::optional<ProbeRow> pixbuf;
};

// Every file the stock libraries were tried on, by its path below `corpora`; empty when the
// results are not there.
std::map<std::string, ProbeResults> ReadProbeResults(const std::string& corpora);

// The number after " key=" in a row's detail ("comps", "comp", "bigtiff"), or `otherwise`.
long ProbeDetailValue(const std::string& detail, const std::string& key, long otherwise);

// What the store's own load (its readers and the registered decoders) must do with a file.
enum class Want {
  Loads,
  Refused,
  Either,   // anything but a crash, a hang or a swelling
  Observed  // what the stock library did, under the format's own rules (see the corpus test)
};

// One rule of the corpora, after their authors (corpora/EXPECT.md) and the program's own limits.
struct CorpusRule {
  const char* pattern;  // over the path below corpora/; '*' matches any run, '/' included
  Want want;
  bool valid;  // a valid picture: the program's whole load (fallback included) must take it
  int width;   // the size it loads at; 0: the size the stock library reported
  int height;
  int depth;   // 0: not checked
  const char* why;
};

// The first rule whose pattern matches `relative`, the path below corpora/; null when none does.
const CorpusRule* FindCorpusRule(const std::string& relative);

// Whether the registered TGA decoder takes a file, from its first bytes: types 2 and 10 at 16, 24
// or 32 bits; `depth` is then the store's depth for it.
bool TgaTakenByDecoder(const std::string& bytes, int& depth);
