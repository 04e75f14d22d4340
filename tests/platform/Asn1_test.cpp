/*
 * Holds the DER helpers to byte strings worked out by hand. ReadElement splits one tag, length and
 * contents off the front of its input, and ReadDerOctetString does the same for a single expected
 * tag. The encoders have to produce the shortest form, and the readers are given longer forms that
 * they must refuse. Refusals are checked through ok() alone, so these tests don't depend on the
 * error texts.
 */
#include "platform/Asn1.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace asn1 = platform::asn1;

TEST(Asn1ReadElement, ReadsClassTagConstructedAndContents) {
  struct readCase {
    Bytes aby;
    std::uint8_t uClass;
    std::uint32_t uTag;
    bool bConstructed;
    std::size_t uContent, uFull;
  };
  // Three header bytes and 128 bytes of contents, 128 being the first length that needs the long
  // form; hence 128 and 131 in the last case below.
  Bytes longForm = {0xC0, 0x81, 0x80};
  longForm.resize(3 + 128, 0x55);
  // 0xE3 is binary 11 1 00011: private class, constructed, tag 3. Its trailing 0xFF lies outside
  // the element, which leaves 3 bytes of contents and 5 in full. In 0xBF the low five bits are all
  // set, so the tag follows in base 128 digits: 0x81 0x00 gives 1 * 128 + 0 = 128.
  const readCase aCases[] = {
      {{0xE3, 0x03, 0xD0, 0x01, 0x02, 0xFF}, asn1::CLASS_PRIVATE, 3, true, 3, 5},
      {{0x06, 0x00}, asn1::CLASS_UNIVERSAL, 6, false, 0, 2},
      {{0x46, 0x01, 0x00}, asn1::CLASS_APPLICATION, 6, false, 1, 3},
      {{0xBF, 0x81, 0x00, 0x00}, asn1::CLASS_CONTEXT, 128, true, 0, 4},  // high tag number
      {longForm, asn1::CLASS_PRIVATE, 0, false, 128, 131},
  };
  for (const readCase& c : aCases) {
    platform::Result<asn1::RawElement> el = asn1::ReadElement(c.aby);
    ASSERT_TRUE(el.ok()) << el.err().Text();
    EXPECT_EQ(el->uClass, c.uClass);
    EXPECT_EQ(el->uTag, c.uTag);
    EXPECT_EQ(el->bConstructed, c.bConstructed);
    EXPECT_EQ(el->abyContent.size(), c.uContent);
    EXPECT_EQ(el->abyFull.size(), c.uFull);
    // The element must be a view into the input rather than a copy, so the input has to outlive
    // it.
    EXPECT_EQ(el->abyFull.data(), c.aby.data());
  }
}

TEST(Asn1ReadElement, RefusesWhatIsNotShortestDefiniteForm) {
  const Bytes aCases[] = {
      {},                        // nothing
      {0xC0},                    // no length
      {0xC0, 0x80},              // indefinite length
      {0xC0, 0x81, 0x05, 1, 2, 3, 4, 5},  // long form for a short length
      {0xC0, 0x82, 0x00, 0x80},  // leading zero in the length
      {0xC0, 0x85, 1, 1, 1, 1, 1},  // more length bytes than a length needs
      {0xC0, 0x03, 0x01, 0x02},  // contents run past the end
      {0xC0, 0x82, 0x01},        // length bytes run past the end
      {0x1F, 0x80, 0x01, 0x00},  // high tag number with a leading zero digit
      {0x1F, 0x05, 0x00},        // high tag form for a low number
      {0x1F, 0x81},              // tag runs past the end
      {0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00},  // tag number too large
  };
  for (const Bytes& aby : aCases) {
    EXPECT_FALSE(asn1::ReadElement(aby).ok()) << "input of " << aby.size() << " bytes";
  }
}

TEST(Asn1Length, ShortAndMinimalLongForms) {
  struct lengthCase {
    std::size_t uLength;
    Bytes abyExpected;
  };
  for (const lengthCase& c : {lengthCase{0, {0x00}}, lengthCase{127, {0x7F}}, lengthCase{128, {0x81, 0x80}},
                              lengthCase{200, {0x81, 0xC8}}, lengthCase{256, {0x82, 0x01, 0x00}},
                              lengthCase{0x10000, {0x83, 0x01, 0x00, 0x00}}}) {
    Bytes aby;
    asn1::AppendLength(aby, c.uLength);
    EXPECT_EQ(aby, c.abyExpected) << c.uLength;
  }
}

TEST(Asn1ObjectIdentifier, ConvertsBothWays) {
  struct oidCase {
    const char* pcDotted;
    Bytes abyContents;
  };
  // The first two numbers share one value, 40 * first + second: 1.2 gives 42 (0x2A), and 2.999
  // gives 1079 = 8 * 128 + 55, written 0x88 0x37. The largest 64-bit number takes ten digits.
  const oidCase aCases[] = {
      {"1.2.840.113554.1.2.2", {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02}},
      {"0.0.2.128.4.4.4.0", {0x00, 0x02, 0x81, 0x00, 0x04, 0x04, 0x04, 0x00}},
      {"2.999.3", {0x88, 0x37, 0x03}},
      {"1.3.6.1.4.1.18446744073709551615",
       {0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const oidCase& c : aCases) {
    platform::Result<std::string> sDotted = asn1::ObjectIdentifierFromContents(c.abyContents);
    ASSERT_TRUE(sDotted.ok()) << sDotted.err().Text();
    EXPECT_EQ(*sDotted, c.pcDotted);
    platform::Result<Bytes> contents = asn1::ObjectIdentifierToContents(c.pcDotted);
    ASSERT_TRUE(contents.ok()) << contents.err().Text();
    EXPECT_EQ(*contents, c.abyContents);
  }
  // 1.40 would collide with 2.0, since both give 80; the last number does not fit in 64 bits.
  for (const char* pcBad : {"", "1", "3.1", "1.40", "a.b", "1..2", "1.2.", "-1.2", "1.2.99999999999999999999"}) {
    EXPECT_FALSE(asn1::ObjectIdentifierToContents(pcBad).ok()) << pcBad;
  }
  // In order: nothing, a last byte that announces another, a leading zero digit, and 2 * 128^9 =
  // 2^64, one more than fits.
  for (const Bytes& aby : {Bytes{}, Bytes{0x2A, 0x86}, Bytes{0x2A, 0x80, 0x01},
                           Bytes{0x2A, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}}) {
    EXPECT_FALSE(asn1::ObjectIdentifierFromContents(aby).ok()) << aby.size();
  }
}

TEST(Asn1OctetString, ContentOfTheLeadingOctetString) {
  const Bytes aby = {0x04, 0x02, 0xAB, 0xCD, 0xFF};
  platform::Result<std::span<const std::uint8_t>> content = platform::ReadDerOctetString(aby);
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(Bytes(content->begin(), content->end()), (Bytes{0xAB, 0xCD}));
  // In order: another tag, contents cut short, the long form for a length of 1, no length,
  // nothing.
  for (const Bytes& bad : {Bytes{0x02, 0x01, 0x00}, Bytes{0x04, 0x03, 0x01}, Bytes{0x04, 0x81, 0x01, 0x00},
                           Bytes{0x04}, Bytes{}}) {
    EXPECT_FALSE(platform::ReadDerOctetString(bad).ok()) << bad.size();
  }
}

}  // namespace
