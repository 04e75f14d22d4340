/*
 * Checks the byte reader and the append functions against literal bytes. A reader keeps one offset
 * and one failure state, so each test's reads depend on the calls before them.
 */
#include "base/ByteSliceUtil.h"

#include <gtest/gtest.h>

using namespace kelvorinsql;

TEST(ByteReader, ReadsBigEndianFieldsInOrder) {
  const Bytes aby = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                     0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x00, 0x02, 'h',  'i',  0xFF};
  ByteReader r(aby);
  EXPECT_EQ(r.consumeByte(), 0x01);
  EXPECT_EQ(r.consumeShort(), 0x0203);
  EXPECT_EQ(r.consumeInt(), 0x04050607u);
  // Steps over 0x08, so the long starts at 0x09 and ends at offset 16; the text's two length bytes
  // and "hi" then bring the offset to 20 of 21.
  r.skipByte();
  EXPECT_EQ(r.consumeLong(), 0x090A0B0C0D0E0F10u);
  EXPECT_EQ(r.consumeVarcharUTF8(), "hi");
  EXPECT_EQ(r.offset(), 20u);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.err("x"));
}

TEST(ByteReader, ShortReadFailsWithoutMovingAndStaysFailed) {
  const Bytes aby = {0x00, 0x05, 'a', 'b', 0x11, 0x22, 0x33};
  ByteReader r(aby);
  // The text claims 5 bytes; only 4 follow its length.
  ByteReader rText(ByteSpan(aby).first(6));
  EXPECT_EQ(rText.consumeVarcharUTF8(), "");
  EXPECT_FALSE(rText.ok());
  EXPECT_EQ(rText.offset(), 0u);  // the view stays at the length field

  // Moves to offset 2, leaving 5 of the 7 bytes, too few for the 8 of a long.
  r.skipShort();
  EXPECT_EQ(r.consumeLong(), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.offset(), 2u);
  EXPECT_EQ(r.consumeByte(), 0u);  // every later read fails too
  EXPECT_EQ(r.offset(), 2u);
  platform::Error err = r.err("Test parcel");
  EXPECT_TRUE(err.Is(platform::ErrorKind::InternalFailure));
  EXPECT_EQ(err.Text(), "malformed Test parcel: 8 bytes needed at offset 2 but only 5 remain");
}

TEST(ByteSliceUtil, Writers) {
  Bytes aby;
  appendByte(aby, 0xAB);
  appendShort(aby, 0x0102);
  appendInt(aby, 0x03040506);
  appendLong(aby, 0x0708090A0B0C0D0Eu);
  EXPECT_EQ(aby, (Bytes{0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  // The long starts at index 7, after 1 + 2 + 4 bytes.
  EXPECT_EQ(getLong(aby.data() + 7), 0x0708090A0B0C0D0Eu);
}
