// Lists of realistic size for the benchmarks, the same on every run: 1
// million black hosts, 100 thousand black URL fragments and 10 thousand white
// hosts, random lower-case labels under common endings.
#pragma once

#include <random>
#include <string>
#include <vector>

struct CRealisticLists {
  std::vector<std::string> blackHosts;
  std::vector<std::string> blackUrls;
  std::vector<std::string> whiteHosts;
};

inline std::string RandomLabel(std::mt19937& rng, int min, int max) {
  std::uniform_int_distribution<int> length(min, max);
  std::uniform_int_distribution<int> letter(0, 25);
  std::string label(static_cast<size_t>(length(rng)), 'a');
  for (char& c : label) c = static_cast<char>('a' + letter(rng));
  return label;
}

inline CRealisticLists MakeRealisticLists() {
  CRealisticLists lists;
  std::mt19937 rng(7);
  const char* tlds[] = {"com", "net", "org", "cn", "info", "co.uk"};
  for (int i = 0; i < 1000000; ++i) {
    lists.blackHosts.push_back((i % 3 == 0 ? "www." : "") + RandomLabel(rng, 4, 12) + "." +
                               tlds[i % 6]);
  }
  const char* shapes[] = {"/ads/", "banner", "track.php?id=", "/pop", "click"};
  for (int i = 0; i < 100000; ++i) lists.blackUrls.push_back(shapes[i % 5] + RandomLabel(rng, 3, 10));
  for (int i = 0; i < 10000; ++i) lists.whiteHosts.push_back(RandomLabel(rng, 4, 10) + ".edu");
  return lists;
}
