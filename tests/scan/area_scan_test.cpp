// The scan's decisions, taken without the driver: what is exported to whom,
// how the copy reads, and which messages are marked, at a window that holds
// the whole text and at one that it crosses many times.
#include "scan/area_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/open_areas.h"
#include "config/setup.h"
#include "msgbase/kit.h"
#include "outbound/outbound_packets.h"
#include "run/startup.h"
#include "support/memory.h"
#include "support/messages.h"
#include "testing/address.h"
#include "testing/area_files.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using testing::address;
using testing::LocalMessage;
using testing::ReadMessage;
using testing::ReadPacket;
using testing::StoredMessage;

// Builds one echo area and one netmail area on disk, scans both, then reads back the packets and
// the message bases. The whole run repeats in a fresh directory for each window, and the expected
// results do not depend on the window size.
TEST(Scan, ExportsLocalMailToItsLinksAndMarksIt) {
  std::string body;
  // The 40 lines come to 1790 characters: ten of 44 and thirty of 45. A window of 20000 holds them
  // all, while one of 200 has to be refilled about nine times.
  for (int i = 0; i < 40; ++i) body += "line " + std::to_string(i) + " of a text longer than a small window\r";
  for (size_t window : {size_t{20000}, size_t{200}}) {
    SCOPED_TRACE(window);
    error_flag = 0;
    testing::TempDir dir;
    testing::make_dirs(dir / "out");
    ulvane::Setup setup;
    setup.main_address = address(2, 250, 200);
    setup.outbound_directory.assign(dir / "out/");
    setup.sync_to_disk = false;
    setup.links = {address(2, 250, 100), address(2, 250, 300)};
    Area echo;
    echo.tag.assign("ECHO");
    echo.path.assign(dir / "echo");
    echo.squish = true;
    echo.links = setup.links;
    setup.areas.push_back(echo);
    setup.netarea.tag.assign("NETMAIL");
    setup.netarea.path.assign(dir / "net");

    LocalMessage posted;
    posted.orig[2] = posted.dest[2] = 200;
    posted.control = "\x01MSGID: 2:250/200 1";
    posted.text = body + " * Origin: here (2:250/200)\rafter the origin\r";
    testing::write_messages(dir / "echo", true, true, {posted});
    LocalMessage to_link = posted, to_us = posted;
    to_link.control.clear(), to_us.control.clear();
    to_link.text = to_us.text = body;
    // Only this copy is addressed to a link. The other keeps node 200, which is our own main
    // address, and so must not leave the system.
    to_link.dest[2] = 300;
    testing::write_messages(dir / "net", false, false, {to_link, to_us});

    {
      // Declared first, so it is destroyed last, after the areas and the outbound that are created
      // below it.
      MessageBase kit;
      ASSERT_TRUE(kit.open(setup.main_address));
      OpenAreas areas(setup);
      Outbound outbound(setup);
      Allocated<char> buffer = allocate_owned<char>(window);
      scan_all_areas(setup, areas, outbound, buffer.get(), window, false);
      close_outbound_and_areas(outbound, areas);
    }
    ASSERT_EQ(error_flag, 0) << pending_message_text();

    // Grouped by destination node, so the packet file names do not matter. The order of messages
    // for one node does: the echo copy is expected before the netmail.
    std::map<int, std::vector<ReadMessage>> copies;
    for (const std::string& name : testing::list_dir(dir / "out")) {
      ReadPacket p = testing::read_packet_file(testing::read_file(dir / ("out/" + name)));
      EXPECT_TRUE(p.clean && p.terminated) << name;
      for (const ReadMessage& m : p.messages) copies[p.dest_node()].push_back(m);
    }
    // Nodes 100 and 300 only; a third key would mean that something was packed for another system,
    // such as ourselves.
    ASSERT_EQ(copies.size(), 2u);
    // SEEN-BY and PATH go directly after the origin line, ahead of the text that followed it.
    // SEEN-BY names both links and our own node 200 in ascending order, with the net written once.
    const std::string exported = "AREA:ECHO\r\x01MSGID: 2:250/200 1\r" + body +
                                 " * Origin: here (2:250/200)\rSEEN-BY: 250/100 200 300\r\x01PATH: 250/200\r"
                                 "after the origin\r";
    ASSERT_EQ(copies[100].size(), 1u);
    EXPECT_EQ(copies[100][0].text, exported);
    EXPECT_EQ(copies[100][0].attribute, 0);
    ASSERT_EQ(copies[300].size(), 2u);
    EXPECT_EQ(copies[300][0].text, exported);
    // The netmail to the link, with our Via line; the one to us stays here.
    const ReadMessage& netmail = copies[300][1];
    EXPECT_EQ(netmail.attribute, 1);
    // The 5 covers "\x01Via ". The rest of that line is left out of the comparison, since it
    // carries the time of the run.
    EXPECT_EQ(netmail.text.substr(0, body.size() + 5), body + "\x01Via ");

    std::vector<StoredMessage> echo_after = testing::read_area(dir / "echo", true);
    ASSERT_EQ(echo_after.size(), 1u);
    // Masked, so other attributes of the echo message are not checked here, whereas the netmail
    // checks below compare the whole attribute word.
    EXPECT_EQ(echo_after[0].attr & msgapi::attr::Scanned, msgapi::attr::Scanned);
    std::vector<StoredMessage> net_after = testing::read_area(dir / "net", false);
    ASSERT_EQ(net_after.size(), 2u);
    EXPECT_EQ(net_after[0].attr, msgapi::attr::Sent);   // sent, no longer Local
    EXPECT_EQ(net_after[1].attr, msgapi::attr::Local);  // for us: not marked
  }
}

}  // namespace
}  // namespace ulvane
