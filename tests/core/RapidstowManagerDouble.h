// A bulk-load job for tests of the connection and the dispatcher: the operations a test does not
// care about answer with nothing; a test overrides the ones it watches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/RequestServices.h"
#include "requests/BindValues.h"

namespace kelvorinsql {

// The only state kept is the list of warnings. Each operation reports success without doing
// anything, and each yes-or-no question is answered with false, so a test that needs an active
// load must override rapidstowing, as the life-cycle tests do.
class rapidstowManagerDouble : public rapidstowManager {
 public:
  rapidstowManager& Value() override { return *this; }
  bool alreadyAutoCommitted() const override { return false; }
  platform::Error closeRapidstow() override { return {}; }
  platform::Error endRapidstow(const platform::Context&) override { return {}; }
  // The row count pointer is left unwritten, so a caller must not rely on a count from this
  // double.
  platform::Error executeInsert(std::uint64_t*, std::vector<platform::sql::NamedValue>&,
                                const platform::Context&) override {
    return {};
  }
  bool rapidstowing() const override { return false; }
  // Null here, as for the control session, so code under test that follows either pointer needs an
  // override.
  kelvorinConnection* getAppCon() const override { return nullptr; }
  const std::vector<bindMetadata>& getBindMetadata() const override { return m_aBindMetadata; }
  kelvorinConnection* getControlSession() const override { return nullptr; }
  std::vector<std::string>& getWarnings() override { return m_asWarnings; }
  // Returns the same list as getWarnings, so warnings set through setWarnings show up in both.
  const std::vector<std::string>& getWarningsAtTypeCast() const override { return m_asWarnings; }
  bool hadWarningsAtNew() const override { return false; }
  bool isBatchInsert() const override { return false; }
  bool isConnected() const override { return false; }
  platform::Error rollbackRapidstow(const platform::Context&) override { return {}; }
  bool saveErrorsAndWarnings() const override { return false; }
  void setFileImporter(std::shared_ptr<fileImporter>) override {}
  void setWarnings(std::vector<std::string> asWarnings) override { m_asWarnings = std::move(asWarnings); }
  // The value is dropped, and hadWarningsAtNew stays false whatever was set.
  void setWarningsAtNew(bool) override {}

 private:
  std::vector<bindMetadata> m_aBindMetadata;
  std::vector<std::string> m_asWarnings;
};

}  // namespace kelvorinsql
