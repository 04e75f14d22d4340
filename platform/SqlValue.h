// Values that travel through the generic SQL access layer: bind arguments going to a driver and
// column values coming back from it. A value is a small tagged union held by value, so rows and
// argument lists reuse their storage instead of allocating per value.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::sql {

// The kinds of value, in the order of Value's alternatives.
enum class Kind : std::uint8_t {
  Null,
  Int64,
  Int32,
  Int16,
  Int8,
  Double,
  Bool,
  Text,
  Bytes,
  Time,
  List,    // a list of values; a batch is one list whose elements are the rows, each a list
  Custom,  // a driver's own value type (for example a typed wire value)
};

// The name of a kind as error texts and scan types show it.
std::string_view KindName(Kind kind) noexcept;

using Bytes = std::vector<std::uint8_t>;

// A point in time with the UTC offset it was written in.
struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> tp{};
  std::int32_t nOffsetSeconds = 0;
  bool operator==(const Time&) const = default;
};

// How the layer handles a custom value type: one table per type, its address is the type's
// identity.
struct CustomOps {
  std::string_view sName;
  void (*pfnDestroy)(void* pStorage) noexcept;
  void (*pfnCopy)(void* pDst, const void* pSrc);           // constructs into empty storage
  void (*pfnMove)(void* pDst, void* pSrc) noexcept;         // constructs; the source is destroyed after
  void (*pfnAssign)(void* pDst, const void* pSrc);         // copy-assigns between two held values
  bool (*pfnEqual)(const void* pA, const void* pB);
};

// The name a custom type shows: its static member kSqlTypeName when it has one.
template <class T>
constexpr std::string_view CustomTypeName() {
  if constexpr (requires { std::string_view(T::kSqlTypeName); }) {
    return std::string_view(T::kSqlTypeName);
  } else {
    return "custom";
  }
}

namespace detail {

inline constexpr std::size_t kCustomInlineSize = 64;

// Types that fit are kept inside the value; larger ones on the heap behind a pointer.
template <class T>
inline constexpr bool kCustomInline = sizeof(T) <= kCustomInlineSize &&
                                      alignof(T) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<T>;

template <class T>
T* CustomObject(void* p) noexcept {
  if constexpr (kCustomInline<T>) {
    return std::launder(static_cast<T*>(p));
  } else {
    return *std::launder(static_cast<T**>(p));
  }
}
template <class T>
const T* CustomObject(const void* p) noexcept {
  return CustomObject<T>(const_cast<void*>(p));
}

template <class T>
struct CustomOpsFor {
  static void Destroy(void* p) noexcept {
    if constexpr (kCustomInline<T>) {
      CustomObject<T>(p)->~T();
    } else {
      delete *std::launder(static_cast<T**>(p));
    }
  }
  static void Copy(void* pDst, const void* pSrc) {
    if constexpr (kCustomInline<T>) {
      ::new (pDst) T(*CustomObject<T>(pSrc));
    } else {
      ::new (pDst) T*(new T(*CustomObject<T>(pSrc)));
    }
  }
  static void Move(void* pDst, void* pSrc) noexcept {
    if constexpr (kCustomInline<T>) {
      ::new (pDst) T(std::move(*CustomObject<T>(pSrc)));
    } else {
      T** ppSrc = std::launder(static_cast<T**>(pSrc));
      ::new (pDst) T*(*ppSrc);
      *ppSrc = nullptr;
    }
  }
  static void Assign(void* pDst, const void* pSrc) { *CustomObject<T>(pDst) = *CustomObject<T>(pSrc); }
  static bool Equal(const void* pA, const void* pB) {
    if constexpr (std::equality_comparable<T>) {
      return *CustomObject<T>(pA) == *CustomObject<T>(pB);
    } else {
      return pA == pB;
    }
  }
  static constexpr CustomOps kOps{CustomTypeName<T>(), &Destroy, &Copy, &Move, &Assign, &Equal};
};

}  // namespace detail

// The identity of custom type T.
template <class T>
const CustomOps* CustomTypeOf() noexcept {
  return &detail::CustomOpsFor<T>::kOps;
}

// One value of a driver's own type, kept in place when it is small enough.
class CustomValue {
 public:
  template <class T, class... Args>
  static CustomValue Make(Args&&... args) {
    CustomValue v;
    if constexpr (detail::kCustomInline<T>) {
      ::new (static_cast<void*>(v.m_ab)) T(std::forward<Args>(args)...);
    } else {
      ::new (static_cast<void*>(v.m_ab)) T*(new T(std::forward<Args>(args)...));
    }
    v.m_pOps = CustomTypeOf<T>();
    return v;
  }

  CustomValue(const CustomValue& o) : m_pOps(o.m_pOps) { m_pOps->pfnCopy(m_ab, o.m_ab); }
  CustomValue(CustomValue&& o) noexcept : m_pOps(o.m_pOps) { m_pOps->pfnMove(m_ab, o.m_ab); }
  CustomValue& operator=(const CustomValue& o) {
    if (this == &o) return *this;
    if (m_pOps == o.m_pOps) {
      m_pOps->pfnAssign(m_ab, o.m_ab);
    } else {
      CustomValue tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  CustomValue& operator=(CustomValue&& o) noexcept {
    if (this == &o) return *this;
    m_pOps->pfnDestroy(m_ab);
    m_pOps = o.m_pOps;
    m_pOps->pfnMove(m_ab, o.m_ab);
    return *this;
  }
  ~CustomValue() {
    if (m_pOps) m_pOps->pfnDestroy(m_ab);
  }

  const CustomOps* Type() const noexcept { return m_pOps; }
  std::string_view TypeName() const noexcept { return m_pOps->sName; }

  template <class T>
  T* If() noexcept {
    return m_pOps == CustomTypeOf<T>() ? detail::CustomObject<T>(m_ab) : nullptr;
  }
  template <class T>
  const T* If() const noexcept {
    return m_pOps == CustomTypeOf<T>() ? detail::CustomObject<T>(m_ab) : nullptr;
  }

  bool operator==(const CustomValue& o) const {
    return m_pOps == o.m_pOps && m_pOps->pfnEqual(m_ab, o.m_ab);
  }

 private:
  CustomValue() = default;
  const CustomOps* m_pOps = nullptr;
  alignas(std::max_align_t) unsigned char m_ab[detail::kCustomInlineSize];
};

class Value;
using List = std::vector<Value>;

class Value {
 public:
  Value() = default;  // NULL
  static Value Null() { return Value(); }
  static Value Int64(std::int64_t n) { return Value(Rep(std::in_place_index<1>, n)); }
  static Value Int32(std::int32_t n) { return Value(Rep(std::in_place_index<2>, n)); }
  static Value Int16(std::int16_t n) { return Value(Rep(std::in_place_index<3>, n)); }
  static Value Int8(std::int8_t n) { return Value(Rep(std::in_place_index<4>, n)); }
  static Value Double(double d) { return Value(Rep(std::in_place_index<5>, d)); }
  static Value Bool(bool b) { return Value(Rep(std::in_place_index<6>, b)); }
  static Value Text(std::string s) { return Value(Rep(std::in_place_index<7>, std::move(s))); }
  static Value Bytes(sql::Bytes ab) { return Value(Rep(std::in_place_index<8>, std::move(ab))); }
  static Value Time(sql::Time t) { return Value(Rep(std::in_place_index<9>, t)); }
  static Value List(sql::List a) { return Value(Rep(std::in_place_index<10>, std::move(a))); }
  template <class T, class... Args>
  static Value Custom(Args&&... args) {
    return Value(Rep(std::in_place_index<11>, CustomValue::Make<T>(std::forward<Args>(args)...)));
  }

  Kind GetKind() const noexcept { return static_cast<Kind>(m_rep.index()); }
  bool IsNull() const noexcept { return m_rep.index() == 0; }
  // The kind's name, or the custom type's name.
  std::string_view TypeName() const noexcept;

  // Setters that keep the storage of a value of the same kind (a text keeps its capacity).
  void SetNull() { m_rep.emplace<0>(); }
  void SetInt64(std::int64_t n) { m_rep.emplace<1>(n); }
  void SetInt32(std::int32_t n) { m_rep.emplace<2>(n); }
  void SetInt16(std::int16_t n) { m_rep.emplace<3>(n); }
  void SetInt8(std::int8_t n) { m_rep.emplace<4>(n); }
  void SetDouble(double d) { m_rep.emplace<5>(d); }
  void SetBool(bool b) { m_rep.emplace<6>(b); }
  void SetText(std::string_view s);
  void SetBytes(const std::uint8_t* p, std::size_t n);
  void SetTime(sql::Time t) { m_rep.emplace<9>(t); }
  template <class T, class... Args>
  T& SetCustom(Args&&... args) {
    m_rep.emplace<11>(CustomValue::Make<T>(std::forward<Args>(args)...));
    return *std::get<11>(m_rep).If<T>();
  }

  // Accessors: a pointer to the held value when the value is of that kind, else null.
  const std::int64_t* Int64If() const noexcept { return std::get_if<1>(&m_rep); }
  const std::int32_t* Int32If() const noexcept { return std::get_if<2>(&m_rep); }
  const std::int16_t* Int16If() const noexcept { return std::get_if<3>(&m_rep); }
  const std::int8_t* Int8If() const noexcept { return std::get_if<4>(&m_rep); }
  const double* DoubleIf() const noexcept { return std::get_if<5>(&m_rep); }
  const bool* BoolIf() const noexcept { return std::get_if<6>(&m_rep); }
  const std::string* TextIf() const noexcept { return std::get_if<7>(&m_rep); }
  std::string* TextIf() noexcept { return std::get_if<7>(&m_rep); }
  const sql::Bytes* BytesIf() const noexcept { return std::get_if<8>(&m_rep); }
  sql::Bytes* BytesIf() noexcept { return std::get_if<8>(&m_rep); }
  const sql::Time* TimeIf() const noexcept { return std::get_if<9>(&m_rep); }
  const sql::List* ListIf() const noexcept { return std::get_if<10>(&m_rep); }
  sql::List* ListIf() noexcept { return std::get_if<10>(&m_rep); }
  const CustomValue* CustomIf() const noexcept { return std::get_if<11>(&m_rep); }
  template <class T>
  const T* CustomIf() const noexcept {
    const CustomValue* p = CustomIf();
    return p ? p->If<T>() : nullptr;
  }
  template <class T>
  T* CustomIf() noexcept {
    CustomValue* p = std::get_if<11>(&m_rep);
    return p ? p->If<T>() : nullptr;
  }

  bool operator==(const Value& o) const { return m_rep == o.m_rep; }

 private:
  using Rep = std::variant<std::monostate, std::int64_t, std::int32_t, std::int16_t, std::int8_t,
                           double, bool, std::string, sql::Bytes, sql::Time, sql::List, CustomValue>;
  explicit Value(Rep rep) : m_rep(std::move(rep)) {}
  Rep m_rep;
};

// The type of host value that a result column delivers. The default is "any value".
class ScanType {
 public:
  constexpr ScanType() = default;
  static constexpr ScanType Of(Kind kind) { return ScanType(false, kind, nullptr); }
  template <class T>
  static ScanType Custom() {
    return ScanType(false, Kind::Custom, CustomTypeOf<T>());
  }

  bool IsAny() const noexcept { return m_bAny; }
  Kind GetKind() const noexcept { return m_kind; }
  const CustomOps* CustomType() const noexcept { return m_pCustom; }
  std::string_view Name() const noexcept;

  bool operator==(const ScanType&) const = default;

 private:
  constexpr ScanType(bool bAny, Kind kind, const CustomOps* p)
      : m_bAny(bAny), m_kind(kind), m_pCustom(p) {}
  bool m_bAny = true;
  Kind m_kind = Kind::Null;
  const CustomOps* m_pCustom = nullptr;
};

}  // namespace platform::sql
