/*
 * Checks how a Value holds its contents: which kind it reports, what the typed accessors return,
 * and how copies, moves and setters treat storage. Two custom types drive the storage tests, and a
 * shared counter in the larger one shows whether copies are released. An accessor returns null
 * unless its kind or custom type matches the stored one exactly, so the tests dereference it
 * directly where the match is known.
 */
#include "platform/SqlValue.h"

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

using platform::sql::Kind;
using platform::sql::ScanType;
using platform::sql::Value;

namespace {

// A driver-style value that fits in place, and one that does not.
struct SmallTyped {
  // Value::TypeName and ScanType::Name report this string; LargeTyped has none, so its values are
  // called "custom".
  static constexpr const char* kSqlTypeName = "SmallTyped";
  int nCode = 0;
  std::string sText;
  bool operator==(const SmallTyped&) const = default;
};

struct LargeTyped {
  std::array<char, 200> ac{};
  // Each live copy adds one to the use count, which lets a test count copies. Equality leaves it
  // out and compares the bytes alone.
  std::shared_ptr<int> pCounter;
  bool operator==(const LargeTyped& o) const { return ac == o.ac; }
};

}  // namespace

TEST(SqlValue, KindsAccessorsAndNames) {
  struct Case {
    Value v;
    Kind kind;
    const char* pcName;
  };
  const Case aCases[] = {
      {Value(), Kind::Null, "null"},
      {Value::Int64(-5), Kind::Int64, "int64"},
      {Value::Int32(7), Kind::Int32, "int32"},
      {Value::Int16(-1), Kind::Int16, "int16"},
      {Value::Int8(-128), Kind::Int8, "int8"},
      {Value::Double(0.5), Kind::Double, "float64"},
      {Value::Bool(true), Kind::Bool, "bool"},
      {Value::Text("ab"), Kind::Text, "text"},
      {Value::Bytes({1, 2}), Kind::Bytes, "bytes"},
      {Value::Time({}), Kind::Time, "time"},
      {Value::List({Value::Int64(1), Value()}), Kind::List, "list"},
      {Value::Custom<SmallTyped>(SmallTyped{748, "2024-01-02"}), Kind::Custom, "SmallTyped"},
      {Value::Custom<LargeTyped>(), Kind::Custom, "custom"},
  };
  for (const Case& c : aCases) {
    EXPECT_EQ(c.v.GetKind(), c.kind) << c.pcName;
    EXPECT_EQ(c.v.TypeName(), c.pcName);
    EXPECT_EQ(c.v.IsNull(), c.kind == Kind::Null);
  }
  EXPECT_EQ(*Value::Int64(-5).Int64If(), -5);
  // Accessors do not convert, so even a small number such as -5 is not readable at another integer
  // width.
  EXPECT_EQ(Value::Int64(-5).Int32If(), nullptr);
  EXPECT_EQ(*Value::Text("ab").TextIf(), "ab");
  EXPECT_EQ(Value::List({Value::Int64(1), Value()}).ListIf()->size(), 2u);
}

TEST(SqlValue, CustomValuesCopyMoveAndCompareInPlaceAndOnTheHeap) {
  Value small = Value::Custom<SmallTyped>(SmallTyped{604, "1.5"});
  Value smallCopy = small;
  ASSERT_NE(smallCopy.CustomIf<SmallTyped>(), nullptr);
  EXPECT_EQ(smallCopy.CustomIf<SmallTyped>()->sText, "1.5");
  EXPECT_EQ(smallCopy, small);
  EXPECT_EQ(small.CustomIf<LargeTyped>(), nullptr);
  // Writing through the accessor changes the copy alone, so the two values must now differ.
  smallCopy.CustomIf<SmallTyped>()->sText = "2";
  EXPECT_FALSE(smallCopy == small);

  auto pCounter = std::make_shared<int>(0);
  {
    LargeTyped large;
    large.ac[0] = 'x';
    large.pCounter = pCounter;
    Value a = Value::Custom<LargeTyped>(large);
    Value b = a;             // heap copy
    Value c = std::move(a);  // pointer steal
    EXPECT_EQ(b, c);
    EXPECT_EQ(c.CustomIf<LargeTyped>()->ac[0], 'x');
    b = small;  // another custom type replaces it
    EXPECT_EQ(b.CustomIf<SmallTyped>()->nCode, 604);
    c = b;  // and assigns over a heap value
    EXPECT_EQ(c.CustomIf<SmallTyped>()->nCode, 604);
  }
  // Every heap copy was released.
  EXPECT_EQ(pCounter.use_count(), 1);
}

TEST(SqlValue, SettersReuseStorageOfTheSameKind) {
  // A string of 100 characters has room for "short", so the setter can keep the buffer and the
  // data pointer stays the same.
  Value v = Value::Text(std::string(100, 'a'));
  const char* pBefore = v.TextIf()->data();
  v.SetText("short");
  EXPECT_EQ(*v.TextIf(), "short");
  EXPECT_EQ(v.TextIf()->data(), pBefore);

  const std::uint8_t ab[] = {9, 8, 7};
  v.SetBytes(ab, 3);
  EXPECT_EQ(*v.BytesIf(), (platform::sql::Bytes{9, 8, 7}));
  // A null pointer with length zero gives empty bytes, not a null value: BytesIf still returns an
  // object.
  v.SetBytes(nullptr, 0);
  EXPECT_TRUE(v.BytesIf()->empty());

  // The kind changes from bytes to custom here, and the returned reference is the stored object
  // itself, so the write below shows up through CustomIf.
  SmallTyped& t = v.SetCustom<SmallTyped>();
  t.nCode = 760;
  EXPECT_EQ(v.CustomIf<SmallTyped>()->nCode, 760);
  v.SetNull();
  EXPECT_TRUE(v.IsNull());
}

TEST(SqlValue, ScanTypesCompareByKindAndCustomType) {
  EXPECT_TRUE(ScanType().IsAny());
  EXPECT_EQ(ScanType().Name(), "any");
  EXPECT_EQ(ScanType::Of(Kind::Int32), ScanType::Of(Kind::Int32));
  EXPECT_FALSE(ScanType::Of(Kind::Int32) == ScanType::Of(Kind::Int64));
  EXPECT_EQ(ScanType::Custom<SmallTyped>(), ScanType::Custom<SmallTyped>());
  // Both have Kind::Custom, so the comparison has to look at the C++ type as well.
  EXPECT_FALSE(ScanType::Custom<SmallTyped>() == ScanType::Custom<LargeTyped>());
  EXPECT_EQ(ScanType::Custom<SmallTyped>().Name(), "SmallTyped");
  EXPECT_EQ(ScanType::Of(Kind::Bytes).Name(), "bytes");
}
