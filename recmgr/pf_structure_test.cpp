// Looking at how a file is stored: the shape of each kind of record by its
// location (and the refusals for locations that name none), and the walk of
// the index entries along the chain, damaged chains included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::Key;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Key k(int n) { return Key{'s', 'h', 'p', static_cast<std::uint8_t>(n), 0, 0}; }

// A file of the test's blocks, open for update (testkit::FileTest).
class StructureView : public testkit::FileTest {};

TEST_F(StructureView, ShapeTellsEachFormByItsLengthWordAndExtent) {
  // Block 1: the records in slot order, each ending where the next begins.
  const Block data = testkit::data_block({
      testkit::stored_packed(testkit::literal(40)),
      testkit::stored_plain(text("plain bytes")),
      testkit::stored_table(4, {{1001, text("aaaa")}, {1005, text("bbbb")}}),
      Bytes{0, 0, 200, 50, 1, 2},  // unpacked, but sized as neither form
      Bytes{0xFE, 0xFF},           // a negative length word
  });
  std::vector<Block> f = testkit::index_chain({{{k(1), 1, 1}}}, 2);
  f.push_back(data);
  open(f);

  struct Case {
    std::int16_t slot;
    char form;
    std::int16_t length, extent;
    std::int32_t stored;
    std::int16_t count, width;
  };
  const Case cases[] = {
      {1, kPfFormPacked, 41, 43, 43, 0, 0},     // 40 literal bytes pack to 41
      {2, kPfFormPlain, 0, 15, 15, 11, 0},      // count word and 11 bytes
      {3, kPfFormTable, 0, 16, 16, 2, 4},       // (4 + 2) * 2 + 4
      {4, kPfFormUnknown, 0, 6, 6, 0, 0},       // neither (50 + 2) * 200 + 4 nor 0x32C8 + 4
      {5, kPfFormUnknown, -2, 2, 2, 0, 0},      // never written; sized by its extent alone
  };
  for (const Case& c : cases) {
    pf_record_shape s{};
    ASSERT_EQ(pf_shape(h_, 1, c.slot, &s), kPfOk) << c.slot;
    EXPECT_EQ(s.form, c.form) << c.slot;
    EXPECT_EQ(s.length, c.length) << c.slot;
    EXPECT_EQ(s.extent, c.extent) << c.slot;
    EXPECT_EQ(s.stored, c.stored) << c.slot;
    EXPECT_EQ(s.count, c.count) << c.slot;
    EXPECT_EQ(s.width, c.width) << c.slot;
    EXPECT_EQ(s.data != nullptr, c.form == kPfFormPlain || c.form == kPfFormTable) << c.slot;
  }
  pf_record_shape plain{};
  ASSERT_EQ(pf_shape(h_, 1, 2, &plain), kPfOk);
  EXPECT_EQ(Bytes(plain.data, plain.data + plain.count), text("plain bytes"));
  pf_record_shape table{};
  ASSERT_EQ(pf_shape(h_, 1, 3, &table), kPfOk);
  EXPECT_EQ(get_le16(table.data + 6), 1005);  // the second entry's id, after 2 + 4 bytes
  EXPECT_EQ(Bytes(table.data + 8, table.data + 12), text("bbbb"));
}

TEST_F(StructureView, ShapeRefusesLocationsThatNameNoRecordAndLeavesTheShape) {
  std::vector<Block> f = testkit::index_chain({{{k(1), 1, 1}}}, 2);
  f.push_back(testkit::data_block({testkit::stored_plain(text("x"))}));
  open(f);
  struct Case {
    std::int16_t block, slot, rc;
  };
  const Case cases[] = {
      {1, 0, kPfNotThere},            // slots count from 1
      {1, 2, kPfNotThere},            // past the slot count
      {0, 1, kPfDamaged},             // an index block
      {2, 1, kPfShapeNoBlock},        // past the end of the file
      {-1, 1, kPfShapeNoBlock},       // no block number
      {kMaxBlocks, 1, kPfShapeNoBlock},
  };
  for (const Case& c : cases) {
    pf_record_shape s{'x', 7, 7, 7, 7, 7, nullptr};
    EXPECT_EQ(pf_shape(h_, c.block, c.slot, &s), c.rc) << c.block << "/" << c.slot;
    EXPECT_EQ(s.form, 'x');
    EXPECT_EQ(s.extent, 7);
  }
}

TEST_F(StructureView, IndexEntriesFollowTheChainThroughEmptyBlocks) {
  std::vector<Block> f = testkit::index_chain({{{k(1), 3, 1}, {k(2), 3, 2}}, {}, {{k(3), 3, 3}}}, 4);
  f.push_back(testkit::data_block({}));
  open(f);
  std::vector<pf_entry> e;
  std::int16_t blocks = 0;
  ASSERT_EQ(pf_index_entries(h_, &e, &blocks), kPfOk);
  EXPECT_EQ(blocks, 3);
  ASSERT_EQ(e.size(), 3u);
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(Key(std::to_array(e[i].key)), k(static_cast<int>(i) + 1));
    EXPECT_EQ(e[i].block_no, 3);
    EXPECT_EQ(e[i].slot_no, static_cast<std::int16_t>(i + 1));
  }
}

TEST_F(StructureView, IndexEntriesStopAtADamagedLinkWithWhatWasWalked) {
  struct Case {
    const char* what;
    std::int16_t next;  // block 1's next link
  };
  const Case cases[] = {
      {"a link back to block 0", 0},
      {"a link to the data block", 2},
      {"a link past every block number", kMaxBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Block> f = testkit::index_chain({{{k(1), 2, 1}}, {{k(2), 2, 1}}}, 3);
    put_le16(f[1].data() + kOffNext, c.next);
    f.push_back(testkit::data_block({testkit::stored_plain(text("x"))}));
    open(f);
    std::vector<pf_entry> e;
    std::int16_t blocks = 0;
    EXPECT_EQ(pf_index_entries(h_, &e, &blocks), kPfDamaged);
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(e.size(), 2u);
  }
}

}  // namespace
