// A child's one connection to the test's queue manager and a channel work area on it.
#ifndef KJM_TESTS_CONTROL_CHANNEL_CONNECTION_H
#define KJM_TESTS_CONTROL_CHANNEL_CONNECTION_H

#include "application.h"
#include "status/channel_status_table.h"

namespace kjmtest {

struct ChannelConnection {
  Application app;
  ChannelWorkArea wa;
  // qmName null: the work area's name is blank, as a channel that has not inquired it yet.
  bool Connect(const char *qmName = kQM) {
    if (app.Connect().compCode != 0) return false;
    rrxInitWorkArea(&wa, qmName);
    wa.Hconn = static_cast<int32_t>(app.hconn);
    return true;
  }
  ~ChannelConnection() {
    (void)rrxReleaseStatusTable(&wa);
    int32_t cc = 0, rs = 0;
    if (app.hconn != KJHC_UNUSABLE_HCONN) KJDISC(&app.hconn, &cc, &rs);
  }
};

}  // namespace kjmtest

#endif
