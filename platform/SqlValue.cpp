/*
 * Turns kinds, values and scan types into display names, and refills a value's text or bytes in
 * the buffer it already has when the kind matches.
 */
#include "platform/SqlValue.h"

namespace platform::sql {

std::string_view KindName(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Int64: return "int64";
    case Kind::Int32: return "int32";
    case Kind::Int16: return "int16";
    case Kind::Int8: return "int8";
    case Kind::Double: return "float64";
    case Kind::Bool: return "bool";
    case Kind::Text: return "text";
    case Kind::Bytes: return "bytes";
    case Kind::Time: return "time";
    case Kind::List: return "list";
    case Kind::Custom: return "custom";
  }
  // Reached for a number outside the enumerators: a variant left empty by a throwing emplace has
  // index npos, which narrows to 255.
  return "unknown";
}

std::string_view Value::TypeName() const noexcept {
  if (const CustomValue* p = CustomIf()) return p->TypeName();
  return KindName(GetKind());
}

void Value::SetText(std::string_view s) {
  if (std::string* p = TextIf()) {
    p->assign(s);
  } else {
    m_rep.emplace<7>(s);
  }
}

void Value::SetBytes(const std::uint8_t* p, std::size_t n) {
  if (sql::Bytes* pab = BytesIf()) {
    pab->assign(p, p + n);
  } else {
    m_rep.emplace<8>(p, p + n);
  }
}

std::string_view ScanType::Name() const noexcept {
  // Must come first, because the default m_kind is Null and would show as "null".
  if (m_bAny) return "any";
  if (m_pCustom != nullptr) return m_pCustom->sName;
  return KindName(m_kind);
}

}  // namespace platform::sql
