/*
 * kjmcachedump: the operator's look into a running queue manager's cluster
 * cache through rfdRepository. It connects to the queue manager named by -m,
 * runs the commands given with -c (numbers, in order) or, without any, offers
 * the menu of commands on standard input until "q" or the end of input, and
 * disconnects. Every line the tool shows goes to standard output; its prompts
 * read one line from standard input each.
 *
 * Exit codes: 0 done; 1 a bad command line (the usage is printed); 2 the
 * connection to the queue manager or its cache failed.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_dump.h"
#include "stanza_files.h"

namespace {

constexpr const char *kUsage = "Usage: kjmcachedump -m QMgrName [-c Command]...\n";

struct Command {
  int32_t code;
  const char *text;
};
constexpr Command kMenu[] = {
    {rfdCMD_SUMMARY, "Summary"},
    {rfdCMD_QUEUES, "Cluster queues"},
    {rfdCMD_SUBSCRIPTIONS, "Subscriptions"},
    {rfdCMD_QMGRS, "Cluster queue managers"},
    {rfdCMD_FREE_CHAINS, "Free chains"},
    {rfdCMD_REGISTRATIONS, "Registrations"},
    {rfdCMD_AREA, "Dump an area"},
    {rfdCMD_FILTERS, "Filters"},
    {rfdCMD_DETAILS, "Details"},
    {rfdCMD_CONSISTENCY, "Consistency check"},
    {rfdCMD_ALL, "Every object"},
    {rfdCMD_TRANSMISSION_QUEUE, "Cluster transmission queue"},
};

extern "C" int32_t Terminal(CacheDumpRequest *, const char *text, char *buffer) {
  const size_t n = std::strlen(text);
  std::fputs(text, stdout);
  if (buffer == nullptr) {
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stdout);
    return 0;
  }
  if (n > 0 && text[n - 1] != '\n') std::fputc(' ', stdout);
  std::fflush(stdout);
  if (std::fgets(buffer, rfdINPUT_LENGTH, stdin) == nullptr) buffer[0] = '\0';
  return 0;
}

int32_t run(CacheDumpRequest *r, int32_t command) {
  r->Command = command;
  return static_cast<int32_t>(rfdRepository(r));
}

}  // namespace

int main(int argc, char **argv) {
  const char *qmgr = nullptr;
  std::vector<int32_t> commands;
  xugoptind = 0;
  for (int c; (c = xugGetOpt(argc, argv, "m:c:")) != -1;) {
    if (c == 'm' && qmgr == nullptr && std::strlen(xugoptarg) <= 48) {
      qmgr = xugoptarg;
    } else if (c == 'c' && std::atoi(xugoptarg) >= rfdCMD_SUMMARY &&
               std::atoi(xugoptarg) <= rfdCMD_TRANSMISSION_QUEUE) {
      commands.push_back(std::atoi(xugoptarg));
    } else {
      std::fputs(kUsage, stderr);
      return 1;
    }
  }
  if (qmgr == nullptr || xugoptind < argc) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  CacheDumpRequest r;
  std::memset(&r, 0, sizeof r);
  r.Version = 1;
  r.Output = Terminal;
  r.Hconn = -1;
  r.Detail = rfdDETAIL_QMNAME | rfdDETAIL_CHANNEL | rfdDETAIL_UUID | rfdDETAIL_CLUSTER;
  for (CacheDumpFilter48 *f : {&r.QMgrName, &r.Uuid, &r.Cluster, &r.Queue}) std::memset(f->Value, ' ', 48);
  std::memset(r.Channel, ' ', sizeof r.Channel);
  char name[49];
  std::snprintf(name, sizeof name, "%s", qmgr);
  r.Object = name;
  const int32_t connected = run(&r, rfdCMD_CONNECT);
  // Without the cache only the transmission queue can be counted; a failed connection ends here.
  if (r.Hconn == -1) return 2;
  int status = connected == 0 ? 0 : 2;
  if (!commands.empty()) {
    for (int32_t c : commands) (void)run(&r, c);
  } else {
    for (;;) {
      for (const Command &m : kMenu) std::printf("%2d) %s\n", static_cast<int>(m.code), m.text);
      std::printf(" q) Quit\nEnter option: ");
      std::fflush(stdout);
      char line[rfdINPUT_LENGTH];
      if (std::fgets(line, sizeof line, stdin) == nullptr || line[0] == 'q') break;
      const int choice = std::atoi(line);
      bool known = false;
      for (const Command &m : kMenu) known = known || m.code == choice;
      if (known) (void)run(&r, choice);
    }
  }
  (void)run(&r, rfdCMD_DISCONNECT);
  return status;
}
