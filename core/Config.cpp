/*
 * Decodes two binary parcels, the Config Response and the Gateway Config, into shared records, and
 * prints such a record as JSON or as a debug line. parseConfigResponse and parseGtwConfig are the
 * entry points: each hands the bytes to a body parser, which walks a list of typed items and
 * passes each item's data to an apply function that fills the matching fields. Item types the
 * apply functions do not know are skipped, while a short or overlong item ends the parse with an
 * error and the half-filled record is dropped. Output runs through one visitor per record type,
 * which calls a function with every listed field's name and value, so both text forms share one
 * field list and one order.
 */
#include "core/Config.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>

#include "base/Log.h"
#include "base/MathUtil.h"
#include "base/StringUtil.h"
#include "transport/WireProtocol.h"

namespace kelvorinsql {

namespace {

using platform::Error;

// ---- Field visitors: one list of fields serves the JSON form and the DEBUG form ----

template <class C, class F>
void visitConfig(C& c, F&& f) {
  // The order of these calls is the order of the fields in both outputs, and a field not listed
  // here appears in neither. The quoted name matters as much as the value, because recordJSON
  // derives the JSON key from it and decides by its prefix whether the field is written at all.
  f("M_uFirstSessionNumber", c.M_uFirstSessionNumber);
  f("M_uFirstRequestNumber", c.M_uFirstRequestNumber);
  f("M_uMaxSessionCount", c.M_uMaxSessionCount);
  f("M_uIFPCount", c.M_uIFPCount);
  f("M_aVProcs", c.M_aVProcs);
  f("M_uAMPCount", c.M_uAMPCount);
  f("M_auAMPNumbers", c.M_auAMPNumbers);
  f("M_uDefaultCharsetCode", c.M_uDefaultCharsetCode);
  f("M_uCharsetCount", c.M_uCharsetCount);
  f("M_aCharsets", c.M_aCharsets);
  f("M_sInDoubtSessionsExist", c.M_sInDoubtSessionsExist);
  // The lower-case "m_" keeps this field out of the JSON, while recordString still prints it.
  f("m_uExtensionAreaFollows", c.m_uExtensionAreaFollows);
  f("M_sDefaultTransactionSemantics", c.M_sDefaultTransactionSemantics);
  f("M_uANSIDateTimeSupport", c.M_uANSIDateTimeSupport);
  f("M_sDefaultDateForm", c.M_sDefaultDateForm);
  f("M_sDefaultRowSize", c.M_sDefaultRowSize);
  f("M_uMaxMultiTSRSegmentCount", c.M_uMaxMultiTSRSegmentCount);
  f("M_uMaxMultiTSRSegmentSize", c.M_uMaxMultiTSRSegmentSize);
  f("M_uMaxRowSizeInBytes", c.M_uMaxRowSizeInBytes);
  f("M_uMaxLOBSizeInBytes", c.M_uMaxLOBSizeInBytes);
  f("M_uMaxRequestSizeInBytes", c.M_uMaxRequestSizeInBytes);
  f("M_uMaxResponseSizeInBytes", c.M_uMaxResponseSizeInBytes);
  f("M_uMaxSPParameterCount", c.M_uMaxSPParameterCount);
  f("M_uMaxColumnsInGroupBy", c.M_uMaxColumnsInGroupBy);
  f("M_uMaxColumnsInOrderBy", c.M_uMaxColumnsInOrderBy);
  f("M_uMaxColumnsInSelect", c.M_uMaxColumnsInSelect);
  f("M_uMaxColumnsInTable", c.M_uMaxColumnsInTable);
  f("M_uMaxObjectNameLengthInChars", c.M_uMaxObjectNameLengthInChars);
  f("M_uMaxTablesInSelect", c.M_uMaxTablesInSelect);
  f("M_uMaxUsingFieldCount", c.M_uMaxUsingFieldCount);
  f("M_uMaxUsingDataSizeInBytes", c.M_uMaxUsingDataSizeInBytes);
  f("M_uMaxByteLiteralLengthInChars", c.M_uMaxByteLiteralLengthInChars);
  f("M_uMaxCharLiteralLengthInChars", c.M_uMaxCharLiteralLengthInChars);
  f("M_uMaxDecimalPrecision", c.M_uMaxDecimalPrecision);
  f("M_uMaxColumnDataSizeInBytes", c.M_uMaxColumnDataSizeInBytes);
  f("M_uMaxVarcharLengthInChars", c.M_uMaxVarcharLengthInChars);
  f("M_uMaxCharLengthInChars", c.M_uMaxCharLengthInChars);
  f("M_uMaxGraphicLengthInChars", c.M_uMaxGraphicLengthInChars);
  f("M_uMaxVargraphicLengthInChars", c.M_uMaxVargraphicLengthInChars);
  f("M_uMaxVarbyteSizeInBytes", c.M_uMaxVarbyteSizeInBytes);
  f("M_uMaxByteSizeInBytes", c.M_uMaxByteSizeInBytes);
  f("M_uMaxParameterCountInRequest", c.M_uMaxParameterCountInRequest);
  f("M_uMaxTimeScale", c.M_uMaxTimeScale);
  f("M_uMaxTimestampScale", c.M_uMaxTimestampScale);
  f("M_uMaxIntervalToSecondScale", c.M_uMaxIntervalToSecondScale);
  f("M_uMaxDeferredByNameFileNameBytes", c.M_uMaxDeferredByNameFileNameBytes);
  f("M_uMaxAvailableBytesInResponseRow", c.M_uMaxAvailableBytesInResponseRow);
  f("M_uMaxJsonByteCount", c.M_uMaxJsonByteCount);
  f("M_uMaxRequestTextByteCount", c.M_uMaxRequestTextByteCount);
  f("M_uMaxRecordCountInIteratedRequest", c.M_uMaxRecordCountInIteratedRequest);
  f("M_uSSOSupported", c.M_uSSOSupported);
  f("M_uAtomicUpsertSupport", c.M_uAtomicUpsertSupport);
  f("M_uDMLArraySupport", c.M_uDMLArraySupport);
  f("M_uMergeIntoSupport", c.M_uMergeIntoSupport);
  f("M_uOUTParamArgMarkerSupport", c.M_uOUTParamArgMarkerSupport);
  f("M_uLargeDecimalAndBigintSupport", c.M_uLargeDecimalAndBigintSupport);
  f("M_uAGKRSupport", c.M_uAGKRSupport);
  f("M_uQueryBandSupport", c.M_uQueryBandSupport);
  f("M_uFullANSIMergeSupport", c.M_uFullANSIMergeSupport);
  f("M_uLoggingErrorsSupport", c.M_uLoggingErrorsSupport);
  f("M_uColumnCorrelationSupport", c.M_uColumnCorrelationSupport);
  f("M_uTemporalSemanticsSupport", c.M_uTemporalSemanticsSupport);
  f("M_uQueryBandProxyUserSupport", c.M_uQueryBandProxyUserSupport);
  f("M_uUserDefinedIndexSupport", c.M_uUserDefinedIndexSupport);
  f("M_uTrustedSQLRequestSupport", c.M_uTrustedSQLRequestSupport);
  f("M_uMandatoryAccessControlSupport", c.M_uMandatoryAccessControlSupport);
  f("M_uUserDefinedOperatorSupport", c.M_uUserDefinedOperatorSupport);
  f("M_uXMLDataTypeAndXQuerySupport", c.M_uXMLDataTypeAndXQuerySupport);
  f("M_uTemporalEnabledLevel", c.M_uTemporalEnabledLevel);
  f("M_uPartitionLevelLockingSupport", c.M_uPartitionLevelLockingSupport);
  f("M_uBooleanDataTypeSupport", c.M_uBooleanDataTypeSupport);
  f("M_uJSONDataTypeSupport", c.M_uJSONDataTypeSupport);
  f("M_uSecureZonesSupport", c.M_uSecureZonesSupport);
  f("M_uUnicodePassThroughSupport", c.M_uUnicodePassThroughSupport);
  f("M_uAvroDatasetDataTypeSupport", c.M_uAvroDatasetDataTypeSupport);
  f("M_uCSVDatasetDataTypeSupport", c.M_uCSVDatasetDataTypeSupport);
  f("M_uTransformGroupForType", c.M_uTransformGroupForType);
  f("M_uODBCScalarFunctions", c.M_uODBCScalarFunctions);
  f("M_uOTFSupport", c.M_uOTFSupport);
  f("M_uVSDSupport", c.M_uVSDSupport);
  f("M_uMultipartParcelAndLOBSupport", c.M_uMultipartParcelAndLOBSupport);
  f("M_uAPHRequestSupport", c.M_uAPHRequestSupport);
  f("M_u1MBExtendedResponseSupport", c.M_u1MBExtendedResponseSupport);
  f("M_uSSRCursorPositioningSupport", c.M_uSSRCursorPositioningSupport);
  f("M_uUDTSupport", c.M_uUDTSupport);
  f("M_uAPHResponseSupport", c.M_uAPHResponseSupport);
  f("M_uSIPResponseSupport", c.M_uSIPResponseSupport);
  f("M_uIncreasedHashBucketsSupport", c.M_uIncreasedHashBucketsSupport);
  f("M_uSPDynamicResultSetsSupport", c.M_uSPDynamicResultSetsSupport);
  f("M_uMSRCursorPositioningSupport", c.M_uMSRCursorPositioningSupport);
  f("M_uSIPRequestSupport", c.M_uSIPRequestSupport);
  f("M_uStructSupport", c.M_uStructSupport);
  f("M_uPeriodDataTypeSupport", c.M_uPeriodDataTypeSupport);
  f("M_uElicitByNameSupport", c.M_uElicitByNameSupport);
  f("M_uClientAttributesParcelSupport", c.M_uClientAttributesParcelSupport);
  f("M_uFetchRowCountParcelSupport", c.M_uFetchRowCountParcelSupport);
  f("M_uStatementIndependenceSupport", c.M_uStatementIndependenceSupport);
  f("M_uRNPSupport", c.M_uRNPSupport);
  f("M_uArrayDataTypeSupport", c.M_uArrayDataTypeSupport);
  f("M_uRowDataTypeSupport", c.M_uRowDataTypeSupport);
  f("M_uRedriveSupport", c.M_uRedriveSupport);
  f("M_uControlDataSupport", c.M_uControlDataSupport);
  f("M_uOverrideGeneratedValuesSupport", c.M_uOverrideGeneratedValuesSupport);
  f("M_uNumberDataTypeSupport", c.M_uNumberDataTypeSupport);
  f("M_uEnhancedStatementStatusSupport", c.M_uEnhancedStatementStatusSupport);
  f("M_uQJWMFailFastSupport", c.M_uQJWMFailFastSupport);
  f("M_uBraidlinkClientAttributesSupport", c.M_uBraidlinkClientAttributesSupport);
  f("M_uQJWMBraidlinkSupport", c.M_uQJWMBraidlinkSupport);
  f("M_uBraidlinkStoredProcedureSupport", c.M_uBraidlinkStoredProcedureSupport);
  f("M_uSLOBClientToServerSupport", c.M_uSLOBClientToServerSupport);
  f("M_uSLOBServerToClientSupport", c.M_uSLOBServerToClientSupport);
  f("M_uBraidlinkCDCSupport", c.M_uBraidlinkCDCSupport);
  f("M_uLoadIdentityColumnSupport", c.M_uLoadIdentityColumnSupport);
  f("M_uRapidpullNoSpoolSupport", c.M_uRapidpullNoSpoolSupport);
  f("M_uCheckWorkloadSupport", c.M_uCheckWorkloadSupport);
  f("M_uPlurastowXProtocolSupport", c.M_uPlurastowXProtocolSupport);
  f("M_uMonitorPartitionAsyncAbort", c.M_uMonitorPartitionAsyncAbort);
  f("M_uMultipleTransformSupport", c.M_uMultipleTransformSupport);
  f("M_sPDEVersion", c.M_sPDEVersion);
  f("M_sDatabaseVersion", c.M_sDatabaseVersion);
  f("M_uDatabaseVersionNumber", c.M_uDatabaseVersionNumber);
  f("M_uExtendedObjectNamesOnDisk", c.M_uExtendedObjectNamesOnDisk);
  f("M_uExtendedObjectNamesInViews", c.M_uExtendedObjectNamesInViews);
  f("M_uExtendedObjectNameProcessing", c.M_uExtendedObjectNameProcessing);
  f("M_uExtendedObjectNamesInParcels", c.M_uExtendedObjectNamesInParcels);
}

// Works like visitConfig for the gateway record. C is deduced as a const type when the record is
// const, so the callback then gets read-only references.
template <class C, class F>
void visitGtwConfig(C& c, F&& f) {
  f("M_uSSOSupport", c.M_uSSOSupport);
  // The raw version bytes appear only in the debug form; the JSON carries the formatted text of
  // the next field instead.
  f("m_abyQJGSSVersion", c.m_abyQJGSSVersion);
  f("M_sQJGSSVersion", c.M_sQJGSSVersion);
  f("M_bUTF16Credentials", c.M_bUTF16Credentials);
  f("M_uGatewayNodeId", c.M_uGatewayNodeId);
  f("M_bRecoverableProtocol", c.M_bRecoverableProtocol);
  f("M_bControlData", c.M_bControlData);
  f("M_bRedrive", c.M_bRedrive);
  f("M_uSecurityPolicy", c.M_uSecurityPolicy);
  f("M_uNegoMech", c.M_uNegoMech);
  f("M_sIdentityProviderClientID", c.M_sIdentityProviderClientID);
  f("M_sIdentityProviderURL", c.M_sIdentityProviderURL);
  f("M_sIdentityProviderOIDCScope", c.M_sIdentityProviderOIDCScope);
  f("M_bSupportsTLS", c.M_bSupportsTLS);
  f("M_byOffersLegacyPort", c.M_byOffersLegacyPort);
  f("M_byOffersHTTPSPort", c.M_byOffersHTTPSPort);
}

// The JSON key of a field: its name without "M_" and the lower-case type letters after it.
std::string_view jsonKey(std::string_view sName) {
  // The name must have at least two characters, which recordJSON ensures by testing for "M_"
  // first. The loop then stops at the first character that is not a lower-case letter:
  // "M_auAMPNumbers" gives "AMPNumbers", "M_byOffersHTTPSPort" gives "OffersHTTPSPort", and
  // "M_u1MBExtendedResponseSupport" gives "1MBExtendedResponseSupport". Two names that differ only
  // in their type letters would share a key, and the later value would replace the earlier.
  sName.remove_prefix(2);
  while (!sName.empty() && sName.front() >= 'a' && sName.front() <= 'z') sName.remove_prefix(1);
  // The result is a view into the caller's name, so it lives only as long as that text; recordJSON
  // copies it into a string for the key.
  return sName;
}

// The record types have their own overloads because the JSON library has no conversion for them.
// As non-templates they win over the general template below, also when the vector overload calls
// toJSONValue for its elements.
nlohmann::ordered_json toJSONValue(const vproc& v) {
  return {{"Number", v.M_uVProcNumber}, {"State", v.M_uVProcState}};
}
// The international hash is left out here, although the debug form of a charset prints it.
nlohmann::ordered_json toJSONValue(const charset& c) {
  return {{"Name", c.M_sCharsetName}, {"Code", c.M_uCharsetCode}};
}
// Covers numbers, flags, texts and fixed arrays through the library's implicit conversion. A byte
// field comes out as a number, not as a character.
template <class T>
nlohmann::ordered_json toJSONValue(const T& v) {
  return v;
}
template <class T>
nlohmann::ordered_json toJSONValue(const std::vector<T>& a) {
  // An empty list is written as null rather than [], so a reader of the JSON must accept both null
  // and an array for the same key.
  if (a.empty()) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const T& v : a) j.push_back(toJSONValue(v));
  return j;
}

// Builds compact JSON whose keys keep the visitor's order, since ordered_json does not sort them.
// The replace handler is needed because the library's default one throws on text that is not valid
// UTF-8, and a server name or version could then make toJSON fail.
template <class Record, class Visit>
std::string recordJSON(const Record& record, Visit visit) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  visit(record, [&](std::string_view sName, const auto& value) {
    // The prefix is tested at run time, so toJSONValue must compile even for the types of fields
    // that are skipped here, such as the array of version bytes.
    if (sName.starts_with("M_")) j[std::string(jsonKey(sName))] = toJSONValue(value);
  });
  // Texts are taken from the wire as sent; bytes that are not UTF-8 print as U+FFFD.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The appendField overloads mirror toJSONValue for the debug form: the two record types spell out
// their field names, and the templates below handle plain values, arrays and vectors.
void appendField(std::string& s, const vproc& v) {
  s += catV("{M_uVProcNumber:", v.M_uVProcNumber, " M_uVProcState:", v.M_uVProcState, "}");
}
void appendField(std::string& s, const charset& c) {
  s += catV("{M_sCharsetName:", c.M_sCharsetName, " M_uCharsetCode:", c.M_uCharsetCode,
            " m_uInternationalHash:", c.m_uInternationalHash, "}");
}
template <class T>
void appendField(std::string& s, const T& v) {
  appendV(s, v);
}
// The array is copied into a vector first, so its elements are printed by appendV's own vector
// form and not by the bracket loop below.
template <class T, std::size_t N>
void appendField(std::string& s, const std::array<T, N>& a) {
  appendV(s, std::vector<T>(a.begin(), a.end()));
}
// Elements are separated by one space inside brackets, and an empty list prints as "[]", unlike
// the null of the JSON form. Going back through appendField for each element lets lists of vproc
// and charset print with their field names.
template <class T>
void appendField(std::string& s, const std::vector<T>& a) {
  s += '[';
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) s += ' ';
    appendField(s, a[i]);
  }
  s += ']';
}

// "{Name:value Name:value ...}", as a record prints with its field names.
template <class Record, class Visit>
std::string recordString(const Record& record, Visit visit) {
  std::string s = "{";
  visit(record, [&](std::string_view sName, const auto& value) {
    // The opening brace is already in the text, so a size above 1 means a field has been written
    // and a separator is due.
    if (s.size() > 1) s += ' ';
    s += sName;
    s += ':';
    appendField(s, value);
  });
  s += '}';
  return s;
}

// ---- Config Response ----

// The text of the one character whose code point is the byte, in UTF-8.
std::string oneCharText(std::uint8_t u) {
  // A byte below 0x80 is its own UTF-8 form, and 0 gives a text of one NUL character, not an empty
  // one. A higher byte needs two: for 0xE9, 0xC0 | 3 is 0xC3 and 0x80 | 0x29 is 0xA9. Storing the
  // byte unchanged would put invalid UTF-8 into the record.
  if (u < 0x80) return std::string(1, static_cast<char>(u));
  return {static_cast<char>(0xC0 | (u >> 6)), static_cast<char>(0x80 | (u & 0x3F))};
}

// Fixed-width text fields are padded, so the space around the text is removed. The result owns its
// characters and does not depend on the parcel's buffer staying alive.
std::string trimmedText(ByteSpan aby) {
  return std::string(
      trimSpace(std::string_view(reinterpret_cast<const char*>(aby.data()), aby.size())));
}

// A one-byte field at a fixed offset of an item's data.
struct BytePosition {
  // The offset counts from the start of the item's data, after the type and length. The member
  // pointer lets one loop in applyFlags fill any byte field of the record from a table.
  std::size_t nOffset;
  std::uint8_t config::*pField;
};

// Offsets 0 to 11 must arrive, as applyConfigItem asks for 12 bytes; the later ones are optional.
// Offset 18 is left out on purpose of the table's numbering: M_uTemporalEnabledLevel reads 17 and
// the next field reads 19, so the offsets must not be renumbered to close the gap.
constexpr BytePosition ITEM10_FLAGS[] = {
    {0, &config::M_uAtomicUpsertSupport},
    {1, &config::M_uDMLArraySupport},
    {2, &config::M_uMergeIntoSupport},
    {3, &config::M_uOUTParamArgMarkerSupport},
    {4, &config::M_uLargeDecimalAndBigintSupport},
    {5, &config::M_uAGKRSupport},
    {6, &config::M_uQueryBandSupport},
    {7, &config::M_uFullANSIMergeSupport},
    {8, &config::M_uLoggingErrorsSupport},
    {9, &config::M_uColumnCorrelationSupport},
    {10, &config::M_uTemporalSemanticsSupport},
    {11, &config::M_uQueryBandProxyUserSupport},
    {12, &config::M_uUserDefinedIndexSupport},
    {13, &config::M_uTrustedSQLRequestSupport},
    {14, &config::M_uMandatoryAccessControlSupport},
    {15, &config::M_uUserDefinedOperatorSupport},
    {16, &config::M_uXMLDataTypeAndXQuerySupport},
    {17, &config::M_uTemporalEnabledLevel},
    {19, &config::M_uPartitionLevelLockingSupport},
    {20, &config::M_uBooleanDataTypeSupport},
    {21, &config::M_uJSONDataTypeSupport},
    {22, &config::M_uSecureZonesSupport},
    {23, &config::M_uUnicodePassThroughSupport},
    {24, &config::M_uAvroDatasetDataTypeSupport},
    {25, &config::M_uCSVDatasetDataTypeSupport},
    {26, &config::M_uTransformGroupForType},
    {27, &config::M_uODBCScalarFunctions},
    {28, &config::M_uOTFSupport},
    {29, &config::M_uVSDSupport},
};
// Only the first three bytes are required. Offset 5 has no entry, so M_uUDTSupport at 4 is
// followed by M_uAPHResponseSupport at 6.
constexpr BytePosition ITEM11_FLAGS[] = {
    {0, &config::M_uMultipartParcelAndLOBSupport},
    {1, &config::M_uAPHRequestSupport},
    {2, &config::M_u1MBExtendedResponseSupport},
    {3, &config::M_uSSRCursorPositioningSupport},
    {4, &config::M_uUDTSupport},
    {6, &config::M_uAPHResponseSupport},
    {7, &config::M_uSIPResponseSupport},
    {8, &config::M_uIncreasedHashBucketsSupport},
    {9, &config::M_uSPDynamicResultSetsSupport},
    {10, &config::M_uMSRCursorPositioningSupport},
    {11, &config::M_uSIPRequestSupport},
    {12, &config::M_uStructSupport},
    {13, &config::M_uPeriodDataTypeSupport},
    {14, &config::M_uElicitByNameSupport},
    {15, &config::M_uClientAttributesParcelSupport},
    {16, &config::M_uFetchRowCountParcelSupport},
    {17, &config::M_uStatementIndependenceSupport},
    {18, &config::M_uRNPSupport},
    {19, &config::M_uArrayDataTypeSupport},
    {20, &config::M_uRowDataTypeSupport},
    {21, &config::M_uRedriveSupport},
    {22, &config::M_uControlDataSupport},
    {23, &config::M_uOverrideGeneratedValuesSupport},
    {24, &config::M_uNumberDataTypeSupport},
    {25, &config::M_uEnhancedStatementStatusSupport},
    {26, &config::M_uQJWMFailFastSupport},
    {27, &config::M_uBraidlinkClientAttributesSupport},
    {28, &config::M_uQJWMBraidlinkSupport},
    {29, &config::M_uBraidlinkStoredProcedureSupport},
    {30, &config::M_uSLOBClientToServerSupport},
    {31, &config::M_uSLOBServerToClientSupport},
    {32, &config::M_uBraidlinkCDCSupport},
};
// One byte is enough for this item; a shorter list than six leaves the remaining fields at their
// defaults.
constexpr BytePosition ITEM12_FLAGS[] = {
    {0, &config::M_uLoadIdentityColumnSupport},  {1, &config::M_uRapidpullNoSpoolSupport},
    {2, &config::M_uCheckWorkloadSupport},       {3, &config::M_uPlurastowXProtocolSupport},
    {4, &config::M_uMonitorPartitionAsyncAbort}, {5, &config::M_uMultipleTransformSupport},
};
// Unlike the other tables, this one is required in full: the item must hold all four bytes.
constexpr BytePosition ITEM14_FLAGS[] = {
    {0, &config::M_uExtendedObjectNamesOnDisk},
    {1, &config::M_uExtendedObjectNamesInViews},
    {2, &config::M_uExtendedObjectNameProcessing},
    {3, &config::M_uExtendedObjectNamesInParcels},
};

// The optional four-byte limits of item 7 after its row and LOB sizes.
struct LimitPosition {
  // Where the four bytes start, counted from the beginning of item 7's data and not from the end
  // of its fixed part.
  std::size_t nOffset;
  std::uint32_t config::*pField;
};
// The first limit starts at 20 because the row size takes bytes 8 to 11 and the LOB size bytes 12
// to 19. The offsets then rise by four without a gap, so the last limit ends at byte 140. A new
// limit belongs at the offset where it is sent, whatever its place in the table.
constexpr LimitPosition ITEM7_LIMITS[] = {
    {20, &config::M_uMaxRequestSizeInBytes},
    {24, &config::M_uMaxResponseSizeInBytes},
    {28, &config::M_uMaxSPParameterCount},
    {32, &config::M_uMaxColumnsInGroupBy},
    {36, &config::M_uMaxColumnsInOrderBy},
    {40, &config::M_uMaxColumnsInSelect},
    {44, &config::M_uMaxColumnsInTable},
    {48, &config::M_uMaxObjectNameLengthInChars},
    {52, &config::M_uMaxTablesInSelect},
    {56, &config::M_uMaxUsingFieldCount},
    {60, &config::M_uMaxUsingDataSizeInBytes},
    {64, &config::M_uMaxByteLiteralLengthInChars},
    {68, &config::M_uMaxCharLiteralLengthInChars},
    {72, &config::M_uMaxDecimalPrecision},
    {76, &config::M_uMaxColumnDataSizeInBytes},
    {80, &config::M_uMaxVarcharLengthInChars},
    {84, &config::M_uMaxCharLengthInChars},
    {88, &config::M_uMaxGraphicLengthInChars},
    {92, &config::M_uMaxVargraphicLengthInChars},
    {96, &config::M_uMaxVarbyteSizeInBytes},
    {100, &config::M_uMaxByteSizeInBytes},
    {104, &config::M_uMaxParameterCountInRequest},
    {108, &config::M_uMaxTimeScale},
    {112, &config::M_uMaxTimestampScale},
    {116, &config::M_uMaxIntervalToSecondScale},
    {120, &config::M_uMaxDeferredByNameFileNameBytes},
    {124, &config::M_uMaxAvailableBytesInResponseRow},
    {128, &config::M_uMaxJsonByteCount},
    {132, &config::M_uMaxRequestTextByteCount},
    {136, &config::M_uMaxRecordCountInIteratedRequest},
};

// Gives the errors found by the item checks a common prefix, so that a log line names the parcel
// as well as the cause.
Error malformedConfig(std::string sReason) {
  return internalFailure("malformed Config Response parcel: " + sReason);
}

// For an item 13 of 40 bytes the reason reads "extension item 13 holds 40 bytes, 62 required".
Error needBytes(std::uint16_t uType, std::size_t nHave, std::size_t nRequired) {
  return malformedConfig("extension item " + std::to_string(uType) + " holds " +
                         std::to_string(nHave) + " bytes, " + std::to_string(nRequired) +
                         " required");
}

// Every field is read from its own position only: a position that did not arrive leaves its
// field at the default, and never shifts a later field onto its bytes.
Error applyFlags(config& c, std::uint16_t uType, ByteSpan abyData,
                 std::span<const BytePosition> aPositions, std::size_t nRequired) {
  // The minimum is checked before the loop, so an item that is too short changes no field. Bytes
  // past the last table offset are ignored, which lets a longer item still be read.
  if (abyData.size() < nRequired) return needBytes(uType, abyData.size(), nRequired);
  for (const BytePosition& pos : aPositions) {
    // With 15 bytes of item 10, offsets 0 to 14 are stored and the fields from offset 15 on keep
    // their defaults.
    if (pos.nOffset < abyData.size()) c.*pos.pField = abyData[pos.nOffset];
  }
  return {};
}

// Writes one item's data into the record. Each case that reads through p compares n with its
// minimum first, since an item may declare a length of 0 and then has no byte to read. If a type
// occurs twice, the later item overwrites the fields it carries.
Error applyConfigItem(config& c, std::uint16_t uType, ByteSpan abyData) {
  const std::uint8_t* p = abyData.data();
  std::size_t n = abyData.size();
  switch (uType) {
    case 1:
      if (n < 1) return needBytes(uType, n, 1);
      c.M_sDefaultTransactionSemantics = oneCharText(p[0]);
      return {};
    case 6:
      if (n < 2) return needBytes(uType, n, 2);
      c.M_uANSIDateTimeSupport = p[0];
      c.M_sDefaultDateForm = oneCharText(p[1]);
      return {};
    case 7:
      // Only the first 8 bytes are compulsory; the row size, the LOB size and the limits are each
      // taken when they arrive whole. The byte at offset 1 is not read.
      if (n < 8) return needBytes(uType, n, 8);
      c.M_sDefaultRowSize = oneCharText(p[0]);
      c.M_uMaxMultiTSRSegmentCount = getShort(p + 2);
      c.M_uMaxMultiTSRSegmentSize = getInt(p + 4);
      if (n >= 12) c.M_uMaxRowSizeInBytes = getInt(p + 8);
      if (n >= 20) c.M_uMaxLOBSizeInBytes = getLong(p + 12);
      for (const LimitPosition& pos : ITEM7_LIMITS) {
        // The whole value must lie inside the item. With 26 bytes, the limit at 20 is read because
        // 24 <= 26, but the one at 24 would need 28 bytes and keeps its default.
        if (pos.nOffset + 4 <= n) c.*pos.pField = getInt(p + pos.nOffset);
      }
      return {};
    case 9:
      if (n < 1) return needBytes(uType, n, 1);
      c.M_uSSOSupported = p[0];
      return {};
    case 10:
      return applyFlags(c, uType, abyData, ITEM10_FLAGS, 12);
    case 11:
      return applyFlags(c, uType, abyData, ITEM11_FLAGS, 3);
    case 12:
      return applyFlags(c, uType, abyData, ITEM12_FLAGS, 1);
    case 13:
      // The two texts fill the item's first 62 bytes: 30 for the first and 32 for the second.
      if (n < 62) return needBytes(uType, n, 62);
      c.M_sPDEVersion = trimmedText(abyData.subspan(0, 30));
      c.M_sDatabaseVersion = trimmedText(abyData.subspan(30, 32));
      // The number is computed from the trimmed version text, so that text has to be stored before
      // this call.
      c.M_uDatabaseVersionNumber = composeParseAllUint32(c.M_sDatabaseVersion, 2, 3);
      return {};
    case 14:
      return applyFlags(c, uType, abyData, ITEM14_FLAGS, 4);
    default:
      // An unknown type is not an error. The caller has already consumed its bytes, so the next
      // item is read from the right place.
      return {};  // not an item this driver reads
  }
}

// Reads the fixed section in wire order, then the extension items. Each count comes directly
// before its list and sets how many bytes that list takes, so moving or dropping a read would
// shift everything after it.
platform::Result<std::shared_ptr<config>> parseConfigBody(ByteSpan abyBody) {
  auto c = std::make_shared<config>();
  ByteReader r(abyBody);
  c->M_uFirstSessionNumber = r.consumeInt();
  c->M_uFirstRequestNumber = r.consumeInt();
  c->M_uMaxSessionCount = r.consumeShort();
  c->M_uIFPCount = r.consumeShort();
  // A vproc entry takes 4 bytes, an AMP number 2 and a charset 32. The 16-bit count is widened to
  // size_t before it is multiplied; three vprocs give 12 bytes.
  ByteSpan abyVProcs = r.consumeBytes(std::size_t{c->M_uIFPCount} * 4);
  c->M_uAMPCount = r.consumeShort();
  ByteSpan abyAMPs = r.consumeBytes(std::size_t{c->M_uAMPCount} * 2);
  c->M_uDefaultCharsetCode = r.consumeByte();
  // This byte is passed over without being stored, but it must be consumed or the charset count
  // would start one byte too early.
  r.skipByte();
  c->M_uCharsetCount = r.consumeShort();
  ByteSpan abyCharsets = r.consumeBytes(std::size_t{c->M_uCharsetCount} * 32);
  std::uint8_t uInDoubt = r.consumeByte();
  c->m_uExtensionAreaFollows = r.consumeByte();
  // One check covers the reads above, and it has to come before the lists are decoded: only after
  // it do the spans have the lengths their counts call for, which the loops below rely on when
  // they index inside an entry.
  if (!r.ok()) return r.err("Config Response parcel");

  c->M_sInDoubtSessionsExist = oneCharText(uInDoubt);
  c->M_aVProcs.reserve(c->M_uIFPCount);
  for (std::size_t i = 0; i < abyVProcs.size(); i += 4) {
    // Bytes 0 and 1 are the number and byte 2 is the state; the fourth byte of the entry is not
    // read.
    c->M_aVProcs.push_back({getShort(&abyVProcs[i]), abyVProcs[i + 2]});
  }
  c->M_auAMPNumbers.reserve(c->M_uAMPCount);
  for (std::size_t i = 0; i < abyAMPs.size(); i += 2) {
    c->M_auAMPNumbers.push_back(getShort(&abyAMPs[i]));
  }
  c->M_aCharsets.reserve(c->M_uCharsetCount);
  for (std::size_t i = 0; i < abyCharsets.size(); i += 32) {
    // On the wire the two single bytes come first and the 30 bytes of name follow, whereas the
    // charset takes its name first.
    c->M_aCharsets.push_back(
        {trimmedText(abyCharsets.subspan(i + 2, 30)), abyCharsets[i], abyCharsets[i + 1]});
  }

  // The loop is driven by the bytes that remain; m_uExtensionAreaFollows is recorded but does not
  // decide whether items are read. At least 4 bytes are needed for the type and length.
  while (r.remaining() >= 4) {
    std::uint16_t uType = r.consumeShort();
    std::uint16_t uLength = r.consumeShort();
    // Here the length counts the data alone, unlike in the gateway parcel, so 0 is a valid length
    // for an item without data. Testing it before consuming lets the message give both the
    // declared and the remaining size.
    if (uLength > r.remaining()) {
      return malformedConfig("extension item " + std::to_string(uType) + " declares " +
                             std::to_string(uLength) + " bytes but only " +
                             std::to_string(r.remaining()) + " remain");
    }
    if (Error err = applyConfigItem(*c, uType, r.consumeBytes(uLength))) return err;
  }
  return c;  // one to three trailing bytes are not an item
}

// ---- Gateway Config ----

Error malformedGtwConfig(std::string sReason) {
  // The gateway counterpart of malformedConfig, so that errors from the two parcels can be told
  // apart.
  return internalFailure("malformed Gateway Config parcel: " + sReason);
}

// Reads one item through its own reader, which keeps a short item from running into the next one.
// A failed read is not reported in the cases themselves: they break out, and the return at the end
// turns the reader's state into the error. A value stored by a failed read never reaches a caller,
// because parseGtwBody then returns the error instead of the record.
Error applyGtwItem(gtwConfig& g, std::uint16_t uType, ByteSpan abyData) {
  ByteReader r(abyData);
  switch (uType) {
    case 1:
      g.M_uSSOSupport = r.consumeByte();
      break;
    case 2: {
      ByteSpan aby = r.consumeBytes(4);
      // The four bytes are indexed below, so a short item must leave the case here.
      if (!r.ok()) break;
      std::copy(aby.begin(), aby.end(), g.m_abyQJGSSVersion.begin());
      char ac[16];
      std::snprintf(ac, sizeof ac, "%02d.%02d.%02d.%02d", aby[0], aby[1], aby[2], aby[3]);
      g.M_sQJGSSVersion = ac;
      break;
    }
    // For this type and for 5, 6 and 7 the presence of the item is the whole message; data inside
    // it is not looked at.
    case 3:
      g.M_bUTF16Credentials = true;
      break;
    case 4:
      g.M_uGatewayNodeId = r.consumeShort();
      break;
    case 5:
      g.M_bRecoverableProtocol = true;
      break;
    case 6:
      g.M_bControlData = true;
      break;
    case 7:
      g.M_bRedrive = true;
      break;
    case 10:
      g.M_uSecurityPolicy = r.consumeByte();
      break;
    case 12:
      g.M_uNegoMech = r.consumeByte();
      break;
    // The client ID and the URL are stored together or not at all, so both are read into locals
    // before the record is touched.
    case 15: {
      std::string sClientID = r.consumeVarcharUTF8();
      std::string sURL = r.consumeVarcharUTF8();
      if (!r.ok()) break;
      g.M_sIdentityProviderClientID = std::move(sClientID);
      g.M_sIdentityProviderURL = std::move(sURL);
      break;
    }
    // TLS support has no byte of its own: it is set because this item arrived with both of its
    // port bytes, whatever their values are.
    case 16: {
      std::uint8_t uLegacy = r.consumeByte();
      std::uint8_t uHTTPS = r.consumeByte();
      if (!r.ok()) break;
      g.M_bSupportsTLS = true;
      g.M_byOffersLegacyPort = uLegacy;
      g.M_byOffersHTTPSPort = uHTTPS;
      break;
    }
    case 17: {
      std::string sScope = r.consumeVarcharUTF8();
      if (r.ok()) g.M_sIdentityProviderOIDCScope = std::move(sScope);
      break;
    }
    default:
      break;  // not an item this driver reads
  }
  // Reached by every case, this gives no error when the reads succeeded and otherwise one that
  // names the item type.
  return r.err("Gateway Config parcel item " + std::to_string(uType));
}

// The record, or none for a body whose extension indicator is 0.
platform::Result<std::shared_ptr<gtwConfig>> parseGtwBody(ByteSpan abyParcel, bool& bEmpty) {
  // The parcel's own framing is checked first, and a failure there is reported under this parcel's
  // name with the inner reason attached.
  auto body = constrainedParcelBody(abyParcel);
  if (!body) return malformedGtwConfig(body.err().Text());
  auto g = std::make_shared<gtwConfig>();
  ByteReader r(*body);
  std::uint32_t uExtensionIndicator = r.consumeInt();
  if (!r.ok()) return r.err("Gateway Config parcel");
  // A zero indicator ends the parse successfully with a record whose fields are all at their
  // defaults. bEmpty lets the caller tell this from a record that was really filled; it is not
  // written when an earlier step fails.
  bEmpty = uExtensionIndicator == 0;
  if (bEmpty) return g;
  while (r.remaining() >= 4) {
    std::uint16_t uType = r.consumeShort();
    std::uint16_t uLength = r.consumeShort();  // counts the 4-byte item header
    // A length of 4 is an item without data, as the presence-only types use, and 6 means two data
    // bytes. Lengths below 4 are rejected first, because the unsigned subtraction would wrap
    // around to a huge number for them.
    if (uLength < 4 || uLength - 4u > r.remaining()) {
      return malformedGtwConfig("item " + std::to_string(uType) + " declares length " +
                                std::to_string(uLength) + " with " + std::to_string(r.remaining()) +
                                " bytes remaining");
    }
    if (Error err = applyGtwItem(*g, uType, r.consumeBytes(uLength - 4u))) return err;
  }
  return g;
}

}  // namespace

namespace {
// A function template cannot be passed as an argument while its types are still open, so these
// lambdas wrap the visitors in objects that recordJSON and recordString can take and call with
// their own callbacks.
constexpr auto VISIT_CONFIG = [](const config& c, auto&& f) { visitConfig(c, f); };
constexpr auto VISIT_GTW_CONFIG = [](const gtwConfig& g, auto&& f) { visitGtwConfig(g, f); };
}  // namespace

// The JSON form holds only the "M_" fields under shortened keys, while String prints every visited
// field under its full name.
std::string config::toJSON() const { return recordJSON(*this, VISIT_CONFIG); }
std::string config::String() const { return recordString(*this, VISIT_CONFIG); }
std::string gtwConfig::toJSON() const { return recordJSON(*this, VISIT_GTW_CONFIG); }
std::string gtwConfig::String() const { return recordString(*this, VISIT_GTW_CONFIG); }

platform::Result<std::shared_ptr<config>> parseConfigResponse(const ErrorSource& con,
                                                              ByteSpan abyBody) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "parseConfigResponse ", con);
  auto c = parseConfigBody(abyBody);
  // The record is logged only after a successful parse, since a failed result holds no record to
  // dereference. The error itself is not logged here but goes back to the caller in the result.
  if (c.ok() && con.hasDebugLog()) debugLog(catV("Config Response = ", **c));
  return c;
}

platform::Result<std::shared_ptr<gtwConfig>> parseGtwConfig(const ErrorSource& con,
                                                            ByteSpan abyParcel) {
  KV_TRACE_SCOPE(con.hasTraceLog(), "parseGtwConfig ", con);
  bool bEmpty = false;
  auto g = parseGtwBody(abyParcel, bEmpty);
  // The bEmpty test keeps a record of mere defaults out of the debug log, where it would look like
  // settings the gateway had sent. The caller still receives that record.
  if (g.ok() && !bEmpty && con.hasDebugLog()) debugLog(catV("GtwConfig Response = ", **g));
  return g;
}

}  // namespace kelvorinsql
