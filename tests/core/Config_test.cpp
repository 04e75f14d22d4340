/*
 * Builds Config Response bodies and gateway config parcels byte by byte, runs them through
 * parseConfigResponse and parseGtwConfig, and checks the resulting fields, JSON text, errors and
 * log lines. ConfigBody writes the fixed part and takes extension items as a ready-made byte run,
 * while gtwParcel wraps its own kind of items behind an indicator. The two item formats count
 * their lengths differently, so their builders are not interchangeable. Payloads are often made of
 * ascending bytes, so that an expected value also tells which offset the parser read.
 */
#include "core/Config.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "transport/WireProtocol.h"

using namespace kelvorinsql;

namespace {

// Shared by the tests that don't look at log output; ConfigLogging makes its own source with log
// flags set.
const DetachedErrorSource g_con;

// Failure tests compare only the error kind, so the wording of a message can change without
// breaking them.
bool isInternalFailure(const platform::Error& err) {
  return err.Is(platform::ErrorKind::InternalFailure);
}

// The fixed part of a Config Response body with the given lists, then the given items.
struct ConfigBody {
  // Each entry is a number and a state, and build() adds a filler byte, giving 4 bytes per entry
  // on the wire.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> aVProcs;
  std::vector<std::uint16_t> aAMPs;
  std::vector<std::pair<std::uint8_t, std::string>> aCharsets;
  std::uint8_t uInDoubt = 'N';
  std::uint8_t uExtensionArea = 1;

  // Writes the fields in wire order, each list preceded by its two-byte count. Counts come from
  // the vectors, so a body is consistent unless a test cuts it afterwards. With empty lists the
  // result is 20 bytes; each VProc adds 4, each AMP 2 and each charset 32.
  Bytes build(ByteSpan abyItems = {}) const {
    Bytes aby;
    appendInt(aby, 0x01020304);
    appendInt(aby, 0x05060708);
    appendShort(aby, 300);
    appendShort(aby, static_cast<std::uint16_t>(aVProcs.size()));
    for (auto [uNumber, uState] : aVProcs) {
      appendShort(aby, uNumber);
      appendByte(aby, uState);
      // A nonzero filler makes a parser that fails to step over this byte show wrong values in the
      // fields after it.
      appendByte(aby, 0xEE);
    }
    appendShort(aby, static_cast<std::uint16_t>(aAMPs.size()));
    for (std::uint16_t u : aAMPs) appendShort(aby, u);
    appendByte(aby, 127);
    appendByte(aby, 0xEE);
    appendShort(aby, static_cast<std::uint16_t>(aCharsets.size()));
    for (const auto& [uCode, sName] : aCharsets) {
      appendByte(aby, uCode);
      // This byte lands in m_uInternationalHash, which the list test checks against 0x42.
      appendByte(aby, 0x42);
      Bytes abyName(sName.begin(), sName.end());
      // Names occupy exactly 30 bytes: shorter ones are padded with spaces, and a longer one would
      // be cut here.
      abyName.resize(30, ' ');
      appendBytes(aby, abyName);
    }
    appendByte(aby, uInDoubt);
    appendByte(aby, uExtensionArea);
    appendBytes(aby, abyItems);
    return aby;
  }
};

// An extension item is a two-byte type, a two-byte length and the data. The length counts the data
// only, so item(1, {'T'}) declares 1 and takes 5 bytes.
Bytes item(std::uint16_t uType, const Bytes& abyData) {
  Bytes aby;
  appendShort(aby, uType);
  appendShort(aby, static_cast<std::uint16_t>(abyData.size()));
  appendBytes(aby, abyData);
  return aby;
}

// The byte at offset k holds k + 1, so a one-byte field expected to be 20 must have been read from
// offset 19. Values stay distinct and nonzero up to 255 bytes; the 256th would wrap to 0 and look
// like a field that was never set.
Bytes counting(std::size_t n) {
  Bytes aby(n);
  for (std::size_t i = 0; i < n; ++i) aby[i] = static_cast<std::uint8_t>(i + 1);
  return aby;
}

// Pads with spaces to a fixed width, and cuts text that is longer than nWidth.
Bytes textField(std::string_view s, std::size_t nWidth) {
  Bytes aby(s.begin(), s.end());
  aby.resize(nWidth, ' ');
  return aby;
}

// For items that should parse. A failure is recorded without ending the test, and a default config
// is returned so that callers can dereference the result regardless.
std::shared_ptr<config> parseItems(const Bytes& abyItems) {
  auto c = parseConfigResponse(g_con, ConfigBody{}.build(abyItems));
  EXPECT_TRUE(c.ok()) << c.err().Text();
  return c.ok() ? *c : std::make_shared<config>();
}

// Counterpart of parseItems for items that must be rejected. The fixed part around them is well
// formed, so the error comes from the items.
platform::Error parseItemsError(const Bytes& abyItems) {
  return parseConfigResponse(g_con, ConfigBody{}.build(abyItems)).err();
}

}  // namespace

TEST(ConfigResponse, FixedPartAloneLeavesEveryExtensionFieldEmpty) {
  Bytes aby = ConfigBody{}.build();
  // The sum is 4 + 4 + 2 for the session fields, 2 + 2 for the VProc and AMP counts, 1 + 1 for the
  // default charset and filler, 2 for the charset count, and 1 + 1 for the closing bytes.
  ASSERT_EQ(aby.size(), 20u);
  auto c = parseConfigResponse(g_con, aby);
  ASSERT_TRUE(c.ok()) << c.err().Text();
  EXPECT_EQ((*c)->M_uFirstSessionNumber, 0x01020304u);
  EXPECT_EQ((*c)->M_uFirstRequestNumber, 0x05060708u);
  EXPECT_EQ((*c)->M_uMaxSessionCount, 300);
  EXPECT_EQ((*c)->M_uDefaultCharsetCode, 127);
  EXPECT_EQ((*c)->M_sInDoubtSessionsExist, "N");

  // The ordered variant keeps keys in the order they were written, which the checks on the first
  // and last key depend on; plain nlohmann::json would sort them.
  auto j = nlohmann::ordered_json::parse((*c)->toJSON());
  ASSERT_EQ(j.size(), 124u);  // every field but the extension-area byte
  auto it = j.begin();
  EXPECT_EQ(it.key(), "FirstSessionNumber");
  EXPECT_EQ(it.value(), 0x01020304);
  // An empty list appears as null in the JSON, while the debug log prints it as [].
  EXPECT_TRUE(j["VProcs"].is_null());
  EXPECT_TRUE(j["AMPNumbers"].is_null());
  EXPECT_TRUE(j["Charsets"].is_null());
  EXPECT_FALSE(j.contains("ExtensionAreaFollows"));
  EXPECT_EQ(j["DefaultTransactionSemantics"], "");
  EXPECT_EQ(j["MaxLOBSizeInBytes"], 0);
  EXPECT_EQ(j["1MBExtendedResponseSupport"], 0);
  EXPECT_EQ(j["DatabaseVersionNumber"], 0);
  EXPECT_EQ((--j.end()).key(), "ExtendedObjectNamesInParcels");
}

TEST(ConfigResponse, ListsTextsAndTheirJSON) {
  ConfigBody body;
  body.aVProcs = {{16383, 1}, {16382, 0}};
  body.aAMPs = {0, 1, 2};
  // Leading spaces in the second name show that trimming works on both ends, not just on the
  // padding.
  body.aCharsets = {{63, "UTF8"}, {127, "  LATIN1_0A"}};
  body.uInDoubt = 0x59;
  auto c = parseConfigResponse(g_con, body.build());
  ASSERT_TRUE(c.ok()) << c.err().Text();
  EXPECT_EQ((*c)->M_sInDoubtSessionsExist, "Y");
  ASSERT_EQ((*c)->M_aCharsets.size(), 2u);
  EXPECT_EQ((*c)->M_aCharsets[0].M_sCharsetName, "UTF8");
  EXPECT_EQ((*c)->M_aCharsets[0].m_uInternationalHash, 0x42);
  EXPECT_EQ((*c)->M_aCharsets[1].M_sCharsetName, "LATIN1_0A");

  // One contiguous fragment pins key order as well as values. Charset entries put Name before
  // Code, the reverse of the wire order, and leave out the hash byte.
  std::string sJSON = (*c)->toJSON();
  EXPECT_NE(sJSON.find(R"("IFPCount":2,"VProcs":[{"Number":16383,"State":1},{"Number":16382,)"
                       R"("State":0}],"AMPCount":3,"AMPNumbers":[0,1,2],"DefaultCharsetCode":127,)"
                       R"("CharsetCount":2,"Charsets":[{"Name":"UTF8","Code":63},)"
                       R"({"Name":"LATIN1_0A","Code":127}],"InDoubtSessionsExist":"Y",)"),
            std::string::npos)
      << sJSON;

  body.uInDoubt = 0xE9;  // a code point above 0x7F is two bytes of text
  // The byte is taken as a code point and encoded as UTF-8: 0xE9 splits into 00011 and 101001,
  // giving 0xC3 0xA9.
  EXPECT_EQ((*parseConfigResponse(g_con, body.build()))->M_sInDoubtSessionsExist, "\xC3\xA9");
}

TEST(ConfigResponse, ShortFixedPartFails) {
  ConfigBody body;
  body.aVProcs = {{1, 1}};
  body.aCharsets = {{63, "UTF8"}};
  Bytes aby = body.build();
  // The full body is 56 bytes. The cuts leave nothing, stop inside the second integer, stop right
  // after a VProc count that promises one entry, stop inside the charset name (offsets 24 to 53),
  // and drop just the final extension-area byte.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{7}, std::size_t{12}, std::size_t{30}, aby.size() - 1}) {
    auto c = parseConfigResponse(g_con, ByteSpan(aby).first(n));
    EXPECT_TRUE(isInternalFailure(c.err())) << n;
  }
}

TEST(ConfigResponse, ExtensionItemsAreReadWhateverTheExtensionAreaByte) {
  ConfigBody body;
  // Zero here does not suppress the item that follows; the byte is merely stored.
  body.uExtensionArea = 0;
  auto c = parseConfigResponse(g_con, body.build(item(1, {'A'})));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->M_sDefaultTransactionSemantics, "A");
  EXPECT_EQ((*c)->m_uExtensionAreaFollows, 0);
}

TEST(ConfigResponse, ItemsWithFixedFields) {
  Bytes abyItems = item(1, {'T'});
  appendBytes(abyItems, item(6, {1, 'I'}));
  appendBytes(abyItems, item(9, {3}));
  appendBytes(abyItems, item(14, {4, 5, 6, 7, 8}));  // data beyond the table is ignored
  appendBytes(abyItems, item(8, counting(9)));       // not read, and does not stop the walk
  appendBytes(abyItems, item(12, {9}));
  // These bytes could begin a type 1 header, but a header needs four bytes, so the walk ends and
  // the earlier "T" survives.
  appendBytes(abyItems, Bytes{0x00, 0x01, 0x00});  // up to three trailing bytes are not an item
  auto c = parseItems(abyItems);
  EXPECT_EQ(c->M_sDefaultTransactionSemantics, "T");
  EXPECT_EQ(c->M_uANSIDateTimeSupport, 1);
  EXPECT_EQ(c->M_sDefaultDateForm, "I");
  EXPECT_EQ(c->M_uSSOSupported, 3);
  EXPECT_EQ(c->M_uExtendedObjectNamesOnDisk, 4);
  EXPECT_EQ(c->M_uExtendedObjectNamesInParcels, 7);
  EXPECT_EQ(c->M_uLoadIdentityColumnSupport, 9);
  EXPECT_EQ(c->M_uRapidpullNoSpoolSupport, 0);

  // A later item of the same type overwrites.
  Bytes abyTwice = item(1, {'T'});
  appendBytes(abyTwice, item(1, {'A'}));
  EXPECT_EQ(parseItems(abyTwice)->M_sDefaultTransactionSemantics, "A");
}

TEST(ConfigResponse, LimitsAreReadOnlyFromTheirOwnPositions) {
  // Expected values are read from this full buffer with the same offsets even for the shorter
  // payloads below, since counting(n) is always a prefix of it.
  Bytes abyFull = counting(140);
  auto c = parseItems(item(7, abyFull));
  EXPECT_EQ(c->M_sDefaultRowSize, "\x01");
  EXPECT_EQ(c->M_uMaxMultiTSRSegmentCount, getShort(&abyFull[2]));
  EXPECT_EQ(c->M_uMaxMultiTSRSegmentSize, getInt(&abyFull[4]));
  EXPECT_EQ(c->M_uMaxRowSizeInBytes, getInt(&abyFull[8]));
  EXPECT_EQ(c->M_uMaxLOBSizeInBytes, getLong(&abyFull[12]));
  EXPECT_EQ(c->M_uMaxRequestSizeInBytes, getInt(&abyFull[20]));
  EXPECT_EQ(c->M_uMaxResponseSizeInBytes, getInt(&abyFull[24]));
  EXPECT_EQ(c->M_uMaxAvailableBytesInResponseRow, getInt(&abyFull[124]));
  EXPECT_EQ(c->M_uMaxRecordCountInIteratedRequest, getInt(&abyFull[136]));

  // Eight bytes is the minimum for a type 7 item, covering the fields up to the segment size at
  // offset 4. Later fields are optional and stay 0 when absent; seven bytes is an error, as the
  // last check shows.
  auto cRequired = parseItems(item(7, counting(8)));
  EXPECT_EQ(cRequired->M_uMaxMultiTSRSegmentSize, getInt(&abyFull[4]));
  EXPECT_EQ(cRequired->M_uMaxRowSizeInBytes, 0u);

  // Ending 4 to 7 bytes after the row size: the LOB size did not arrive, and its bytes are not
  // taken for the request size either.
  for (std::size_t n : {16, 19}) {
    auto cCut = parseItems(item(7, counting(n)));
    EXPECT_EQ(cCut->M_uMaxRowSizeInBytes, getInt(&abyFull[8])) << n;
    EXPECT_EQ(cCut->M_uMaxLOBSizeInBytes, 0u) << n;
    EXPECT_EQ(cCut->M_uMaxRequestSizeInBytes, 0u) << n;
  }
  // At 139 bytes the field at offset 132 is complete, but the four-byte one at 136 lacks its last
  // byte and stays 0 instead of holding a partial value.
  auto cHalf = parseItems(item(7, counting(139)));
  EXPECT_EQ(cHalf->M_uMaxRequestTextByteCount, getInt(&abyFull[132]));
  EXPECT_EQ(cHalf->M_uMaxRecordCountInIteratedRequest, 0u);

  EXPECT_TRUE(isInternalFailure(parseItemsError(item(7, counting(7)))));
}

TEST(ConfigResponse, FlagRows) {
  // Type 10 needs at least 12 bytes. Further flags are optional, one byte each, and read 0 when
  // the item ends before them.
  EXPECT_TRUE(isInternalFailure(parseItemsError(item(10, counting(11)))));
  auto c12 = parseItems(item(10, counting(12)));
  EXPECT_EQ(c12->M_uAtomicUpsertSupport, 1);
  EXPECT_EQ(c12->M_uQueryBandProxyUserSupport, 12);
  EXPECT_EQ(c12->M_uUserDefinedIndexSupport, 0);

  auto c19 = parseItems(item(10, counting(19)));
  EXPECT_EQ(c19->M_uTemporalEnabledLevel, 18);
  EXPECT_EQ(c19->M_uPartitionLevelLockingSupport, 0);  // offset 18 is skipped, 19 missing
  auto c30 = parseItems(item(10, counting(30)));
  EXPECT_EQ(c30->M_uPartitionLevelLockingSupport, 20);
  EXPECT_EQ(c30->M_uVSDSupport, 30);

  // Type 11 requires three bytes. The expected values skip some numbers, such as 4 and 6, because
  // the checks sample offsets rather than cover the whole row.
  EXPECT_TRUE(isInternalFailure(parseItemsError(item(11, counting(2)))));
  auto c11 = parseItems(item(11, counting(33)));
  EXPECT_EQ(c11->M_u1MBExtendedResponseSupport, 3);
  EXPECT_EQ(c11->M_uUDTSupport, 5);
  EXPECT_EQ(c11->M_uAPHResponseSupport, 7);
  EXPECT_EQ(c11->M_uClientAttributesParcelSupport, 16);
  EXPECT_EQ(c11->M_uRNPSupport, 19);
  EXPECT_EQ(c11->M_uRedriveSupport, 22);
  EXPECT_EQ(c11->M_uControlDataSupport, 23);
  EXPECT_EQ(c11->M_uBraidlinkCDCSupport, 33);
  auto c11Short = parseItems(item(11, counting(3)));
  EXPECT_EQ(c11Short->M_uSSRCursorPositioningSupport, 0);

  // The shortest accepted lengths are one byte for type 12 and four for type 14, as the successful
  // cases in ItemsWithFixedFields show.
  EXPECT_TRUE(isInternalFailure(parseItemsError(item(12, {}))));
  EXPECT_TRUE(isInternalFailure(parseItemsError(item(14, counting(3)))));
}

TEST(ConfigResponse, Versions) {
  // The number packs the first three version parts as two digits each: 17, 20 and 03 give 172003,
  // and the fourth part is dropped. Missing parts count as 00, so 16.20 gives 162000, and text
  // without digits gives 0.
  struct {
    const char* sVersion;
    std::uint32_t uNumber;
  } aCases[] = {{"17.20.03.25", 172003}, {"16.20", 162000}, {"no digits", 0}};
  for (const auto& tc : aCases) {
    // The two texts have fixed widths of 30 and 32, so the item needs 62 bytes; the 61-byte case
    // below fails. Both are trimmed, including the leading spaces here.
    Bytes abyData = textField("  PDE 1.2", 30);
    appendBytes(abyData, textField(tc.sVersion, 32));
    auto c = parseItems(item(13, abyData));
    EXPECT_EQ(c->M_sPDEVersion, "PDE 1.2");
    EXPECT_EQ(c->M_sDatabaseVersion, tc.sVersion);
    EXPECT_EQ(c->M_uDatabaseVersionNumber, tc.uNumber) << tc.sVersion;
  }
  EXPECT_TRUE(isInternalFailure(parseItemsError(item(13, counting(61)))));
}

TEST(ConfigResponse, ItemRunningPastTheBodyFails) {
  Bytes abyItem = item(1, {'A', 'B'});
  // The header still declares two data bytes while one remains. Type 1 is accepted with a single
  // byte elsewhere, so it is the declared length that causes the failure.
  abyItem.pop_back();
  EXPECT_TRUE(isInternalFailure(parseItemsError(abyItem)));
  // An unknown item type is skipped but must still fit.
  Bytes abyUnknown = item(8, counting(5));
  abyUnknown.resize(abyUnknown.size() - 2);
  EXPECT_TRUE(isInternalFailure(parseItemsError(abyUnknown)));
}

namespace {

// Unlike item(), the length here includes the four-byte header: one data byte gives a length of 5,
// and an item without data has length 4.
Bytes gtwItem(std::uint16_t uType, const Bytes& abyData) {
  Bytes aby;
  appendShort(aby, uType);
  appendShort(aby, static_cast<std::uint16_t>(abyData.size() + 4));
  appendBytes(aby, abyData);
  return aby;
}

// Puts the four-byte indicator before the items. A zero indicator makes the parser ignore whatever
// follows, so tests of item handling need the default of 1. bAPH selects the other parcel header
// form.
Bytes gtwParcel(const std::vector<Bytes>& aabyItems, std::uint32_t uIndicator = 1,
                bool bAPH = false) {
  Bytes abyBody;
  appendInt(abyBody, uIndicator);
  for (const Bytes& aby : aabyItems) appendBytes(abyBody, aby);
  return makeParcelEx(bAPH, PCLGTWCONFIG, {abyBody});
}

// The two-byte prefix counts the text bytes alone, so an empty string encodes as two zero bytes.
Bytes varchar(std::string_view s) {
  Bytes aby;
  appendShort(aby, static_cast<std::uint16_t>(s.size()));
  aby.insert(aby.end(), s.begin(), s.end());
  return aby;
}

}  // namespace

TEST(GatewayConfig, EveryItemAndTheJSONForm) {
  // A type 15 item carries two length-prefixed texts back to back: the client ID, then the URL.
  Bytes abyIdp = varchar("client-1");
  appendBytes(abyIdp, varchar("https://idp.example/"));
  std::vector<Bytes> aabyItems = {
      gtwItem(1, {1}),
      gtwItem(2, {17, 20, 3, 5}),
      gtwItem(3, {0xFF}),
      gtwItem(4, {0x01, 0x02}),
      gtwItem(5, {}),
      gtwItem(6, {9, 9}),
      gtwItem(7, {}),
      gtwItem(8, {1, 2, 3}),
      gtwItem(10, {2}),
      gtwItem(12, {3}),
      gtwItem(15, abyIdp),
      gtwItem(16, {0, 1}),
      gtwItem(17, varchar("openid email")),
  };
  // Both header forms must yield the same record. In the JSON, the version bytes 17, 20, 3, 5 are
  // printed with two digits each, and the node id bytes 0x01 0x02 combine to 258. Type 16 holds
  // the legacy and HTTPS port flags in that order.
  for (bool bAPH : {false, true}) {
    auto g = parseGtwConfig(g_con, gtwParcel(aabyItems, 1, bAPH));
    ASSERT_TRUE(g.ok()) << g.err().Text();
    EXPECT_EQ((*g)->m_abyQJGSSVersion, (std::array<std::uint8_t, 4>{17, 20, 3, 5}));
    EXPECT_FALSE((*g)->isLegacyPortAvailable());
    EXPECT_TRUE((*g)->isHTTPSPortAvailable());
    EXPECT_EQ((*g)->toJSON(),
              R"({"SSOSupport":1,"QJGSSVersion":"17.20.03.05","UTF16Credentials":true,)"
              R"("GatewayNodeId":258,"RecoverableProtocol":true,"ControlData":true,)"
              R"("Redrive":true,"SecurityPolicy":2,"NegoMech":3,)"
              R"("IdentityProviderClientID":"client-1",)"
              R"("IdentityProviderURL":"https://idp.example/",)"
              R"("IdentityProviderOIDCScope":"openid email","SupportsTLS":true,)"
              R"("OffersLegacyPort":0,"OffersHTTPSPort":1})");
  }
}

TEST(GatewayConfig, ZeroIndicatorGivesTheEmptyRecord) {
  // Both items would change the record if they were read, so equality with a default gtwConfig
  // proves they were ignored.
  auto g = parseGtwConfig(g_con, gtwParcel({gtwItem(1, {1}), gtwItem(5, {})}, 0));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ((*g)->toJSON(), gtwConfig{}.toJSON());
  EXPECT_TRUE((*g)->isLegacyPortAvailable());
  EXPECT_FALSE((*g)->isHTTPSPortAvailable());

  // With the indicator set but no type 16 item, the port defaults still apply: legacy available,
  // HTTPS not.
  auto gNo16 = parseGtwConfig(g_con, gtwParcel({gtwItem(1, {1})}));
  ASSERT_TRUE(gNo16.ok());
  EXPECT_TRUE((*gNo16)->isLegacyPortAvailable());
  EXPECT_FALSE((*gNo16)->isHTTPSPortAvailable());
}

TEST(GatewayConfig, MalformedParcelsFail) {
  Bytes abyCutText = varchar("client-1");
  // The second text claims nine bytes but only one follows.
  appendBytes(abyCutText, Bytes{0x00, 0x09, 'x'});
  Bytes abyBadLength = gtwParcel({gtwItem(1, {1})});
  // With the short header, bytes 0 to 3 are the parcel header, 4 to 7 the indicator, 8 and 9 the
  // item type, and 10 and 11 its length. Index 11 is thus the low length byte, 5 when built
  // correctly.
  abyBadLength[11] = 3;  // item length below its own header
  Bytes abyPastEnd = gtwParcel({gtwItem(1, {1})});
  abyPastEnd[11] = 6;  // item length beyond the parcel
  Bytes abyTooLong = gtwParcel({});
  // Index 3 is the low byte of the parcel's total length. Header and indicator make 8 bytes, so 9
  // runs past the end, and the 3 used below is less than the header itself.
  abyTooLong[3] = 9;  // total length beyond the bytes
  Bytes abyShortTotal = gtwParcel({});
  abyShortTotal[3] = 3;
  struct {
    const char* sName;
    Bytes aby;
  } aCases[] = {
      {"item 16 with one byte", gtwParcel({gtwItem(16, {1})})},
      {"item 1 without data", gtwParcel({gtwItem(1, {})})},
      {"item 2 with three bytes", gtwParcel({gtwItem(2, {1, 2, 3})})},
      {"item 15 with a cut second text", gtwParcel({gtwItem(15, abyCutText)})},
      {"item 17 without text", gtwParcel({gtwItem(17, {0x00})})},
      {"item length below 4", abyBadLength},
      {"item past the end", abyPastEnd},
      {"total length past the bytes", abyTooLong},
      {"total length inside the header", abyShortTotal},
      {"no indicator", makeParcelEx(false, PCLGTWCONFIG, {Bytes{0, 0, 1}})},
      {"no header", Bytes{0x00}},
  };
  for (const auto& tc : aCases) {
    auto g = parseGtwConfig(g_con, tc.aby);
    EXPECT_TRUE(isInternalFailure(g.err())) << tc.sName;
  }
}

TEST(ConfigLogging, TraceAndDebugLines) {
  // Trace produces the enter and leave lines, debug the dumps of the parsed records.
  DetachedErrorSource con(LOG_TRACE | LOG_DEBUG);
  // Capture must start before the parse calls, because their log lines go to stdout.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(parseConfigResponse(con, ConfigBody{}.build()).ok());
  ASSERT_TRUE(parseGtwConfig(con, gtwParcel({gtwItem(5, {})}, 0)).ok());
  ASSERT_TRUE(parseGtwConfig(con, gtwParcel({gtwItem(5, {})})).ok());
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(sOut.find("> enter parseConfigResponse <nil>"), std::string::npos) << sOut;
  EXPECT_NE(sOut.find("< leave parseConfigResponse <nil>"), std::string::npos);
  // 16909060 is 0x01020304 in decimal, the first integer that ConfigBody writes.
  EXPECT_NE(sOut.find("Config Response = {M_uFirstSessionNumber:16909060 "), std::string::npos);
  EXPECT_NE(sOut.find(" M_aVProcs:[] "), std::string::npos);
  // The empty record of a zero indicator writes no DEBUG line; the other one does.
  std::size_t nFirst =
      sOut.find("GtwConfig Response = {M_uSSOSupport:0 m_abyQJGSSVersion:[0 0 0 0]");
  ASSERT_NE(nFirst, std::string::npos);
  EXPECT_EQ(sOut.find("GtwConfig Response", nFirst + 1), std::string::npos);
  // The zero SSO value and version matched above would fit the empty record too. This flag is set
  // by the type 5 item, which has no data, so it ties the single line to the parcel whose
  // indicator is 1.
  EXPECT_NE(sOut.find("M_bRecoverableProtocol:true"), std::string::npos);
}
