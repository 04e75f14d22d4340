/*
 * Checks the byte form in which cipher suites are offered and the server's selection is read back.
 * The tests run from the composed offer and the element writer, through decoding a selection into
 * algQOPEx records, down to the element, integer and object identifier readers. Inputs are written
 * as hex and turned into bytes by unhex, so each expected value can be worked out by hand. Failing
 * inputs are checked as closely as good ones: the status codes, the error text and what is left in
 * the output argument.
 */
#include "kelvgss/GsspQop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvgss/Alg.h"
#include "kelvgss/QjgssStatus.h"
#include "tests/kelvgss/CryptoTestUtil.h"

namespace kelvgss {
namespace {

using test::Bytes;
using test::hex;
using test::unhex;

TEST(CipherSuiteOffer, FixedSeventyBytes) {
  // The suites in order: AES with the modes CBC, ECB, OFB, CFB, GCM, CTR, AEADGCM, GCM96, PKCS #5
  // and the three key sizes; SHA-1; SHA-256; SHA-512; Diffie-Hellman with a 2048-bit prime.
  const Bytes expected = unhex(
      "E1 44 E2 2A D0 01 02 D3 01 01 D3 01 03 D3 01 04 D3 01 02 D3 01 05 D3 01 07 D3 01 08 D3 01 09"
      " D4 01 04 D5 02 00 80 D5 02 00 C0 D5 02 01 00 E2 03 D1 01 04 E2 03 D1 01 06 E2 03 D1 01 07"
      " E2 07 D2 01 05 D6 02 08 00");
  // The lengths add up by hand: the first suite holds 3 + 8*3 + 3 + 3*4 = 42 (2A) bytes, and the
  // outer element holds 44 + 3*5 + 9 = 68 (44), plus its own two-byte header.
  ASSERT_EQ(expected.size(), 70u);
  EXPECT_EQ(hex(composeCipherSuites(), true), hex(expected, true));
  // Equal addresses show that both calls return a reference to one object, not a fresh copy.
  EXPECT_EQ(&composeCipherSuites(), &composeCipherSuites());
}

// The lengths sit on both sides of the short form's limit. 127 still fits in one length byte (7F),
// 200 needs 81 C8, and 256 needs two length bytes, 82 01 00.
TEST(MakeAsn1Value, ShortAndLongLengths) {
  const Bytes aby200 = makeASN1Value(0xC5, Bytes(200, 0));
  ASSERT_EQ(aby200.size(), 203u);
  EXPECT_EQ(hex(ByteView(aby200).first(3)), "c581c8");
  const Bytes aby127 = makeASN1Value(0xC5, Bytes(127, 1));
  ASSERT_EQ(aby127.size(), 129u);
  EXPECT_EQ(hex(ByteView(aby127).first(2)), "c57f");
  EXPECT_EQ(hex(makeASN1Value(0xE0, Bytes())), "e000");
  EXPECT_EQ(hex(ByteView(makeASN1Value(0xC0, Bytes(256, 0))).first(4)), "c0820100");
}

// Two QOPs of 23 (17) content bytes each, so the outer length is 2 * 25 = 50 (32). Other tests cut
// and patch this string by position, so its spacing matters too.
const char* const kSelection =
    "E3 32 E4 17 D0 01 02 D1 01 06 D2 01 05 D3 01 05 D4 01 04 D5 02 00 80 D6 02 08 00 E5 17 D0 01 02"
    " D1 01 04 D2 01 05 D3 01 01 D4 01 04 D5 02 01 00 D6 02 08 00";

TEST(SelectedQops, DecodesTheServersListInOrder) {
  std::vector<algQOPEx> aQops;
  QjgssStatus status = gsspGetSelectedQops(unhex(kSelection), aQops);
  ASSERT_EQ(status.Major, GSS_S_COMPLETE) << status.Err.String();
  EXPECT_EQ(status.Minor, QJGSS_S_COMPLETE);
  ASSERT_EQ(aQops.size(), 2u);
  const algQOP& q0 = aQops[0].legacyQOP;
  EXPECT_EQ(aQops[0].mechQOP, QJGSS_C_QOP_DEFAULT);
  // No element of the first QOP holds a 1, so the version does not come from the block.
  EXPECT_EQ(q0.version, 1u);
  EXPECT_EQ(q0.cipher, QJGSS_ALG_NAME_AES);
  EXPECT_EQ(q0.digest, QJGSS_ALG_NAME_SHA256);
  // D5 02 00 80 is read high byte first: 0x0080 = 128. In the same way D6 02 08 00 gives 2048.
  EXPECT_EQ(q0.keySize, 128u);
  EXPECT_EQ(q0.mode, QJGSS_MODE_GCM);
  EXPECT_EQ(q0.padding, QJGSS_PADDING_PKCS5Padding);
  EXPECT_EQ(aQops[0].keyExchAlg, QJGSS_ALG_NAME_DH);
  EXPECT_EQ(aQops[0].pKeySize, 2048u);
  const algQOP& q1 = aQops[1].legacyQOP;
  // The level comes from the element's tag, E5 here and E4 for the first QOP, not from a field
  // inside it.
  EXPECT_EQ(aQops[1].mechQOP, QJGSS_C_QOP_LOW);
  EXPECT_EQ(q1.digest, QJGSS_ALG_NAME_SHA1);
  EXPECT_EQ(q1.keySize, 256u);
  EXPECT_EQ(q1.mode, QJGSS_MODE_CBC);
  EXPECT_TRUE(aQops[1].hashKey.empty());
  EXPECT_EQ(q1.cipherCtx, nullptr);
}

TEST(SelectedQops, FieldsAndLevels) {
  // One selection block and the values expected in its single record; the level follows the tag,
  // E4 giving 0, E6 giving 2 and E7 giving 3.
  struct fieldCase {
    const char* pcBlock;
    std::uint32_t uLevel, uMode, uKeySize, uPadding;
  };
  const fieldCase aCases[] = {
      // The one-byte fields take their last content byte; absent fields stay 0.
      {"E3 06 E6 04 D3 02 00 05", 2, 5, 0, 0},
      {"E3 02 E7 00", 3, 0, 0, 0},
      {"E3 07 E4 05 D5 03 00 C0 FF", 0, 0, 192, 0},       // a size field reads its first two bytes
      {"E3 00", 0, 0, 0, 0},                               // no QOP at all
      {"E3 05 E4 03 D4 01 04 E1 00", 0, 0, 0, 4},          // later top-level elements are ignored
  };
  for (const fieldCase& c : aCases) {
    SCOPED_TRACE(c.pcBlock);
    std::vector<algQOPEx> aQops;
    QjgssStatus status = gsspGetSelectedQops(unhex(c.pcBlock), aQops);
    ASSERT_EQ(status.Major, GSS_S_COMPLETE) << status.Err.String();
    // An empty selection is a success with an empty list, so there is no record to compare.
    if (std::string(c.pcBlock) == "E3 00") {
      EXPECT_TRUE(aQops.empty());
      continue;
    }
    ASSERT_EQ(aQops.size(), 1u);
    EXPECT_EQ(aQops[0].mechQOP, c.uLevel);
    EXPECT_EQ(aQops[0].legacyQOP.mode, c.uMode);
    EXPECT_EQ(aQops[0].legacyQOP.keySize, c.uKeySize);
    EXPECT_EQ(aQops[0].legacyQOP.padding, c.uPadding);
  }
}

TEST(SelectedQops, MalformedBlocksAreRefused) {
  std::string sOuterTag = kSelection;
  sOuterTag.replace(0, 2, "E1");
  std::string sLevelTag = kSelection;
  // Offset 6 is the third hex pair, the E4 that opens the first QOP: two digits and a space for
  // each byte before it.
  sLevelTag.replace(6, 2, "E8");
  Bytes truncated = unhex(kSelection);
  // The outer element still announces 50 content bytes, but 49 remain.
  truncated.pop_back();
  // The nested lengths agree: 130 (82) content bytes, 133 (85) with the field's header, 136 (88)
  // with the QOP's. The fill value 5 is a mode accepted elsewhere, so the long-form length is what
  // gets this block refused.
  Bytes longForm = unhex("E3 81 88 E4 81 85 D3 81 82");
  longForm.resize(longForm.size() + 130, 5);
  struct badCase {
    const char* pcWhat;
    Bytes aby;
    std::uint32_t uMajor, uMinor;
    // True where the error text must also carry an underlying cause, false where it must not.
    bool bCause;
  };
  const badCase aCases[] = {
      {"empty", {}, GSS_S_CALL_INACCESSIBLE_READ, QJGSS_ERR_INVALID_ARGUMENT, false},
      {"outer tag 1", unhex(sOuterTag), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"level tag 8", unhex(sLevelTag), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"truncated", truncated, GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, true},
      {"primitive outer", unhex("C3 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"universal outer", unhex("23 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"primitive level", unhex("E3 02 C4 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"constructed field", unhex("E3 04 E4 02 F3 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"universal field", unhex("E3 05 E4 03 13 01 05"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"unknown field", unhex("E3 05 E4 03 D7 01 05"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"empty mode", unhex("E3 04 E4 02 D3 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"short key size", unhex("E3 05 E4 03 D5 01 80"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"short prime size", unhex("E3 04 E4 02 D6 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"long-form mode", longForm, GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, false},
      {"indefinite length", unhex("E3 80 00 00"), GSS_S_FAILURE, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL, true},
      // Offered, but never used by this client: refused before any key is made from it.
      {"CFB selected second", unhex("E3 0A E4 03 D3 01 05 E5 03 D3 01 02"), GSS_S_FAILURE,
       ALG_ERR_AES_ERROR_INVALID_MODE, true},
  };
  for (const badCase& c : aCases) {
    // The list starts with one record, so finding it empty afterwards proves that a failed call
    // clears it. In the CFB case the first QOP is acceptable, yet it is not kept either.
    std::vector<algQOPEx> aQops(1);
    QjgssStatus status = gsspGetSelectedQops(c.aby, aQops);
    EXPECT_EQ(status.Major, c.uMajor) << c.pcWhat;
    EXPECT_EQ(status.Minor, c.uMinor) << c.pcWhat;
    EXPECT_TRUE(aQops.empty()) << c.pcWhat;
    EXPECT_EQ(status.Err.Text().find("Caused by") != std::string::npos, c.bCause)
        << c.pcWhat << ": " << status.Err.Text();
  }
  std::vector<algQOPEx> aQops;
  EXPECT_THAT(gsspGetSelectedQops(unhex("E3 05 E4 03 D3 01 02"), aQops).Err.Text(),
              testing::HasSubstr("the server selected the CFB cipher mode for QOP 0"));
}

TEST(SelectedQops, AFailedQopClearsItsRecord) {
  // A good mode field comes before the unknown D7 field, so the failure happens partway through
  // the record.
  const Bytes aby = unhex("E4 06 D3 01 05 D7 01 01");  // the values point into it
  platform::Result<std::vector<asn1Value>> values = readASN1Values(aby);
  ASSERT_TRUE(values.ok());
  algQOPEx qop;
  // Values set beforehand show that the record is reset, not merely left unfilled.
  qop.mechQOP = 3;
  qop.hashKey = {1, 2};
  EXPECT_EQ(asn1ToAlgQopEx((*values)[0], qop).Minor, QJGSS_ERR_ERROR_DECODING_QOP_PARCEL);
  EXPECT_EQ(qop.mechQOP, 0u);
  EXPECT_EQ(qop.legacyQOP.mode, 0u);
  EXPECT_TRUE(qop.hashKey.empty());
}

TEST(ReadAsn1Values, StopsAtTheFirstBadElementAndLimitsNesting) {
  // The second element announces five content bytes and has one. The result then carries both an
  // error and the elements read before it, hence ok() is false while has_value() is true.
  const Bytes aby = unhex("C0 01 AA C1 05 01");
  platform::Result<std::vector<asn1Value>> values = readASN1Values(aby);
  EXPECT_FALSE(values.ok());
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ(hex((*values)[0].parent.abyContent), "aa");

  Bytes nested = {0xC0, 0x00};
  // Each turn wraps the element in another two-byte header. The last length is 80, still short
  // form, so the encoding is well formed and depth alone causes the refusal.
  for (int i = 0; i < 40; ++i) {
    Bytes outer = {0xE0, static_cast<std::uint8_t>(nested.size())};
    outer.insert(outer.end(), nested.begin(), nested.end());
    nested = std::move(outer);
  }
  EXPECT_FALSE(readASN1Values(nested).ok());
  // A moderate depth is read whole.
  Bytes shallow = unhex("E0 06 E1 04 E2 02 C3 00");
  platform::Result<std::vector<asn1Value>> read = readASN1Values(shallow);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)[0].children[0].children[0].children[0].parent.uTag, 3u);
}

TEST(SmallReaders, IntegersAndIdentifiers) {
  std::uint32_t u32 = 0;
  EXPECT_EQ(readASN1Uint32(unhex("0102"), u32).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u32, 258u);
  // Five bytes are accepted and the first four count: 00000100 is 256, and the FF is ignored.
  EXPECT_EQ(readASN1Uint32(unhex("00000100FF"), u32).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u32, 256u);
  EXPECT_EQ(readASN1Uint32(unhex("FFFFFFFF"), u32).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u32, 0xFFFFFFFFu);
  QjgssStatus empty32 = readASN1Uint32({}, u32);
  EXPECT_EQ(empty32.Major, GSS_S_FAILURE);
  EXPECT_EQ(empty32.Minor, 0u);

  std::uint64_t u64 = 0;
  EXPECT_EQ(readASN1Uint64Payload(unhex("0100"), u64).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u64, 256u);
  EXPECT_EQ(readASN1Uint64Payload(unhex("7FFFFFFFFFFFFFFF"), u64).Major, GSS_S_COMPLETE);
  EXPECT_EQ(u64, 0x7FFFFFFFFFFFFFFFu);
  // Refused are an empty value, one with its top bit set, which would be negative as a signed
  // integer, and one of nine bytes.
  for (const char* pcBad : {"", "80", "010000000000000000"}) {
    QjgssStatus status = readASN1Uint64Payload(unhex(pcBad), u64);
    EXPECT_EQ(status.Major, GSS_S_FAILURE) << pcBad;
    EXPECT_EQ(status.Minor, 0u) << pcBad;
  }

  std::string sOid;
  // 2A is 42 = 1*40 + 2, giving 1.2. Later arcs use seven bits per byte: 86 48 is 6*128 + 72 =
  // 840, and 86 F7 12 is 113554.
  EXPECT_EQ(readASN1ObjectIdentifier(unhex("2A864886F712010202"), sOid).Major, GSS_S_COMPLETE);
  EXPECT_EQ(sOid, "1.2.840.113554.1.2.2");
  // Each byte 01 is a complete arc, so it is the length of 128 that is refused. In the next case
  // the last byte, 86, still announces a continuation.
  EXPECT_EQ(readASN1ObjectIdentifier(Bytes(128, 1), sOid).Major, GSS_S_FAILURE);
  EXPECT_EQ(readASN1ObjectIdentifier(unhex("2A86"), sOid).Major, GSS_S_FAILURE);
  EXPECT_EQ(readASN1ObjectIdentifier({}, sOid).Major, GSS_S_FAILURE);
  EXPECT_TRUE(sOid.empty());
}

}  // namespace
}  // namespace kelvgss
