/*
 * Pins down the byte layout of messages and parcels from both sides. Builders produce a 52-byte
 * big-endian header followed by the parcels, and the results are compared with literal bytes; the
 * readers are then run over built or hand-written buffers. A parcel starts with a 4-byte header,
 * or with an 8-byte one marked by the top bit of its first byte. The tests share no state, so they
 * can run in any order.
 */
#include "transport/WireProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kelvorinsql;

namespace {

bool isInternalFailure(const platform::Error& err) {
  return err.Is(platform::ErrorKind::InternalFailure);
}

}  // namespace

TEST(WireProtocol, MessageHeaderByteExact) {
  // A parcel's length counts its own header, 4 + 2 = 6, and the message's body length repeats that
  // 6 because the 52 header bytes are left out of it.
  const Bytes abyParcel = {0x00, 0x08, 0x00, 0x06, 0xAA, 0xBB};
  // The numeric arguments have distinct bytes throughout, so a swapped field or a wrong byte order
  // shows up in the comparison.
  Bytes aby = makeMessage(MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, 0x01020304,
                          0x1112131415161718u, 0x21222324, SESSION_CHARSET_CODE, {abyParcel});
  const Bytes abyExpected = {
      3,    1,    5,    0,    0,    0,    0,    0,    0, 6,  // version .. body length low
      0,    0,    0,    0,    0,    0,    0,    0,    0, 0,  // 10-19 zero
      0x01, 0x02, 0x03, 0x04,                                // session number
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,        // nonce
      0x21, 0x22, 0x23, 0x24,                                // request number
      0,    191,  0,    0,                                   // charset code
      0,    0,    0,    0,                                   // control-data length
      0,    0,    0,    0,    0,    0,    0,    0,           // 44-51 zero
      0x00, 0x08, 0x00, 0x06, 0xAA, 0xBB};
  EXPECT_EQ(aby, abyExpected);

  Bytes abyEmpty = makeMessage(MESSAGE_CLASS_RESPONSE, MESSAGE_KIND_LOGOFF, 0, 0, 0, 191, {});
  ASSERT_EQ(abyEmpty.size(), 52u);
  EXPECT_EQ(messageBodyLength(abyEmpty.data()), 0u);
  // The OR is zero only if all four body-length bytes are zero.
  EXPECT_EQ(abyEmpty[3] | abyEmpty[4] | abyEmpty[8] | abyEmpty[9], 0);
}

TEST(WireProtocol, BodyLengthSplitsIntoHighAndLowHalves) {
  // The two chunks add up to 65536, the smallest length that needs the high half: 0x00010000 puts
  // 00 01 in bytes 3-4 and 00 00 in bytes 8-9.
  std::vector<Bytes> aabyParcels = {Bytes(65536 - 10, 0x5A), Bytes(10, 0xA5)};
  Bytes aby = makeMessage(MESSAGE_CLASS_REQUEST, MESSAGE_KIND_START, 7, 8, 9, 191, aabyParcels);
  ASSERT_EQ(aby.size(), 52u + 65536);
  EXPECT_EQ(aby[3], 0x00);
  EXPECT_EQ(aby[4], 0x01);
  EXPECT_EQ(aby[8], 0x00);
  EXPECT_EQ(aby[9], 0x00);
  EXPECT_EQ(messageBodyLength(aby.data()), 65536u);
  // The last byte of the first chunk and the first byte of the second show that chunks are joined
  // in order with no padding.
  EXPECT_EQ(aby[52 + 65525], 0x5A);
  EXPECT_EQ(aby[52 + 65526], 0xA5);

  // The setters patch a finished header in place; here bytes 3-4 become 00 12 and bytes 8-9 become
  // 34 56.
  setMessageBodyLength(aby.data(), 0x00123456);
  EXPECT_EQ(messageBodyLength(aby.data()), 0x00123456u);
  setControlDataLength(aby.data(), 0x0A0B0C0D);
  EXPECT_EQ(getInt(aby.data() + 40), 0x0A0B0C0Du);
}

TEST(WireProtocol, FlagsByteFollowsTheKind) {
  // Kind 0 has no name in the name table but still builds a message, with a flags byte of 0.
  for (unsigned uKind = 0; uKind < 16; ++uKind) {
    Bytes aby =
        makeMessage(MESSAGE_CLASS_REQUEST, static_cast<std::uint8_t>(uKind), 0, 0, 0, 191, {});
    std::uint8_t uExpected = 0;
    if (uKind == 1 || uKind == 2 || uKind == 10 || uKind == 12) uExpected = 7;
    if (uKind == 4) uExpected = 1;
    EXPECT_EQ(aby[5], uExpected) << "kind " << uKind;
  }
}

TEST(WireProtocol, ParcelHeaderForms) {
  EXPECT_EQ(makeParcelEx(false, PCLSUCCESS, {}), (Bytes{0x00, 0x08, 0x00, 0x04}));
  EXPECT_EQ(makeParcelEx(true, PCLSUCCESS, {}),
            (Bytes{0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08}));
  const Bytes abyA = {1, 2};
  const Bytes abyB = {3};
  // An empty chunk adds nothing: 4 + 2 + 0 + 1 gives length 7.
  EXPECT_EQ(makeParcelEx(false, PCLREQUEST, {abyA, Bytes{}, abyB}),
            (Bytes{0x00, 0x01, 0x00, 0x07, 1, 2, 3}));

  // 4 + 65531 = 65535, the largest total the 16-bit length can hold.
  Bytes abyShort = makeParcelEx(false, PCLMULTITSR, {Bytes(65531, 0x33)});
  ASSERT_EQ(abyShort.size(), 65535u);
  EXPECT_EQ(abyShort[0], 0x00);
  EXPECT_EQ(abyShort[1], 128);
  EXPECT_EQ(getShort(abyShort.data() + 2), 65535);

  // One byte more no longer fits, so the 8-byte header is used although the caller passed false: 8
  // + 65532 = 65540, with the short length left at 0.
  Bytes abyLong = makeParcelEx(false, PCLMULTITSR, {Bytes(65532, 0x33)});
  ASSERT_EQ(abyLong.size(), 65540u);
  EXPECT_EQ(abyLong[0], 0x80);
  EXPECT_EQ(abyLong[1], 128);
  EXPECT_EQ(getShort(abyLong.data() + 2), 0);
  EXPECT_EQ(getInt(abyLong.data() + 4), 65540u);
  EXPECT_EQ(abyLong[8], 0x33);
}

TEST(WireProtocol, WalkReturnsOneViewPerParcelIntoTheSameBuffer) {
  Bytes abyBody;
  // The parcels take 6, 9 and 4 bytes, so they start at offsets 0, 6 and 15.
  for (const Bytes& abyParcel : {makeParcelEx(false, PCLSUCCESS, {Bytes{1, 2}}),
                                 makeParcelEx(true, PCLMULTIPARTRECORD, {Bytes{3}}),
                                 makeParcelEx(false, PCLENDREQUEST, {})}) {
    appendBytes(abyBody, abyParcel);
  }
  auto parcels = getParcelHeadersFromCurrent(abyBody);
  ASSERT_TRUE(parcels.ok()) << parcels.err().Text();
  ASSERT_EQ(parcels->size(), 3u);
  // Equal pointers prove that the views refer to the body without copying it, so the body must
  // outlive them.
  EXPECT_EQ((*parcels)[0].data(), abyBody.data());
  // A view runs from its parcel to the end of the whole buffer, which is what lets the peek below
  // find the following parcel.
  EXPECT_EQ((*parcels)[0].size(), abyBody.size());
  EXPECT_EQ((*parcels)[1].data(), abyBody.data() + 6);
  EXPECT_EQ((*parcels)[2].data(), abyBody.data() + 15);
  EXPECT_EQ((*parcels)[2].size(), 4u);

  EXPECT_EQ(peekNextCookedParcelFlavor((*parcels)[0]).value(), PCLMULTIPARTRECORD);
  EXPECT_EQ(peekNextCookedParcelFlavor((*parcels)[1]).value(), PCLENDREQUEST);
  // Flavor 0 is the answer when nothing follows the parcel.
  EXPECT_EQ(peekNextCookedParcelFlavor((*parcels)[2]).value(), 0);

  // The second view still covers 13 bytes; the body is cut to the parcel's own length of 9 minus
  // the 8-byte header.
  auto body = constrainedParcelBody((*parcels)[1]);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Bytes(body->begin(), body->end()), Bytes{3});

  Bytes abyOne = makeParcelEx(false, PCLSUCCESS, {});
  auto one = getParcelHeadersFromCurrent(abyOne);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST(WireProtocol, MalformedWalksAreInternalFailures) {
  // A valid parcel of 4 header bytes and 1 body byte; cases built on it can fail only because of
  // their tail.
  const Bytes abyWhole = {0x00, 0x08, 0x00, 0x05, 0x01};
  auto withTail = [&](Bytes abyTail) {
    Bytes aby = abyWhole;
    appendBytes(aby, abyTail);
    return aby;
  };
  // The zero-length case has a valid header behind it: a walk that accepted length 0 would never
  // move forward.
  struct Case {
    const char* sName;
    Bytes aby;
  } aCases[] = {
      {"empty buffer", {}},
      {"one byte", {0x00}},
      {"short header cut", {0x00, 0x08, 0x00}},
      {"APH header cut", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"one stray byte", withTail({0x00})},
      {"three stray bytes", withTail({0x00, 0x08, 0x00})},
      {"length zero", {0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x04}},
      {"length inside the header", {0x00, 0x08, 0x00, 0x03, 0x00}},
      {"APH length inside the header", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00}},
      {"last parcel runs past the end", withTail({0x00, 0x08, 0x00, 0x09, 0x01})},
      {"only parcel runs past the end", {0x00, 0x08, 0x00, 0x09}},
  };
  for (const Case& c : aCases) {
    auto parcels = getParcelHeadersFromCurrent(c.aby);
    ASSERT_FALSE(parcels.ok()) << c.sName;
    EXPECT_TRUE(isInternalFailure(parcels.err())) << c.sName;
  }
  // A partial header after the parcel is an error, not the 0 that means no next parcel.
  auto peek = peekNextCookedParcelFlavor(withTail({0x00}));
  EXPECT_TRUE(isInternalFailure(peek.err()));
  EXPECT_TRUE(isInternalFailure(constrainedParcelBody(Bytes{0x00, 0x08, 0x00, 0x06, 1}).err()));
  EXPECT_TRUE(isInternalFailure(constrainedParcelBody(Bytes{0x00, 0x08, 0x00, 0x02}).err()));
}

TEST(WireProtocol, ShortAndAPHBodiesAreTheSame) {
  const Bytes abyBody = {9, 8, 7};
  Bytes abyShort = makeParcelEx(false, PCLGTWCONFIG, {abyBody});
  Bytes abyLong = makeParcelEx(true, PCLGTWCONFIG, {abyBody});
  abyShort.push_back(0xEE);  // bytes after the parcel are not part of its body
  for (const Bytes& aby : {abyShort, abyLong}) {
    auto body = constrainedParcelBody(aby);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(Bytes(body->begin(), body->end()), abyBody);
    // The marker bit in the first byte of the long form must not leak into the flavor.
    EXPECT_EQ(readParcelHeader(aby)->uFlavor, PCLGTWCONFIG);
  }
}

TEST(WireProtocol, MessageTitles) {
  // The extra class bit must not hide the response class; passing true then names the opposite
  // side.
  Bytes aby = makeMessage(MESSAGE_CLASS_RESPONSE | MESSAGE_CLASS_WRAPPED, MESSAGE_KIND_START, 0, 0,
                          0, 191, {});
  EXPECT_EQ(MessageTitle(aby, false), "Start Response");
  EXPECT_EQ(MessageTitle(aby, true), "Start Request");
  aby[2] = 200;
  EXPECT_EQ(MessageTitle(aby, false), "unknown Response");
  aby[1] = 3;
  aby[2] = 0;
  EXPECT_EQ(MessageTitle(aby, true), "unknown unknown");
  // One byte short of a full header gives an empty title.
  EXPECT_EQ(MessageTitle(ByteSpan(aby).first(51), false), "");
}

TEST(WireProtocol, NameTables) {
  EXPECT_EQ(flavorName(PCLSUCCESS), "PCLSUCCESS");
  // The spelling is the expected table text and has to match letter for letter.
  EXPECT_EQ(flavorName(PCLMUTIPARTRUNSTARTUP), "PCLMUTIPARTRUNSTARTUP");
  EXPECT_EQ(flavorName(176), "PCLELICTDATABYNAME");
  EXPECT_EQ(flavorName(65), "PCLHUTIDx");
  EXPECT_EQ(flavorName(215), "PCLINLINELOBRESPONSE");
  for (unsigned u : {0u, 91u, 99u, 123u, 124u, 181u, 185u, 187u, 188u, 216u, 228u}) {
    EXPECT_EQ(flavorName(u), "unknown") << u;
  }
  // Counts the non-empty entries, so adding or removing a name means changing this number.
  EXPECT_EQ(std::count_if(FLAVOR.begin(), FLAVOR.end(), [](auto s) { return !s.empty(); }), 197);
  EXPECT_EQ(messageKindName(MESSAGE_KIND_MESSAGERECEIVED), "MessageReceived");
  EXPECT_EQ(messageKindName(0), "unknown");
  EXPECT_EQ(messageKindName(16), "unknown");
  EXPECT_EQ(messageClassName(0), "unknown");
  EXPECT_EQ(messageClassName(2), "Response");
}

TEST(WireProtocol, MessagesResultSet) {
  // The two lists meet at 5 and 6, 19 and 20, 45 and 46, and 244 and 245, where a range slip would
  // show.
  for (std::uint16_t u : {6, 19, 46, 104, 122, 130, 244}) EXPECT_TRUE(messagesResultSet(u)) << u;
  for (std::uint16_t u : {0, 5, 20, 45, 102, 245, 65535}) EXPECT_FALSE(messagesResultSet(u)) << u;
}
