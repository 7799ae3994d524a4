/*
 * Tests how ClientLibrary opens the first loadable name from a list of candidates and reads a
 * client version from it. It binds entry points in groups, and a group the library lacks gets
 * substitutes that raise ClientLibraryError naming the function and the version it needs. When
 * ibase.h is available, static_asserts check the shared types and the ClientEntryPoints pointers
 * against the header's own declarations. Further tests cover ClientLibraryLoader failing on a
 * missing required name, the default names and their TARNBY_FBCLIENT override, and the
 * process-wide library. CheckClientLibrary loads that library on demand, while LoadedClientLibrary
 * only looks. ServiceManager shows that a substituted attach fails construction and a bound one
 * attaches.
 */
#include "backup/client_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <type_traits>

#include "backup/service_error.h"
#include "backup/service_manager.h"
#include "testsupport/fake_fbclient.h"
#include "testsupport/temp_dir.h"

#if __has_include(<ibase.h>)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <ibase.h>
// Our declarations must match the library's published 64-bit ABI.
static_assert(sizeof(ISC_STATUS) == sizeof(tarnby::IscStatus));
// A different length would make status buffers sized here disagree with what the library writes
// into them.
static_assert(ISC_STATUS_LENGTH == tarnby::kStatusVectorLength);
static_assert(std::is_same_v<isc_svc_handle, tarnby::IscSvcHandle>);
// Each pointer member must have exactly the header function's type, so a call through the table
// passes the arguments the library expects.
static_assert(std::is_same_v<decltype(&isc_service_attach),
                             decltype(tarnby::ClientEntryPoints::isc_service_attach)>);
static_assert(std::is_same_v<decltype(&isc_service_detach),
                             decltype(tarnby::ClientEntryPoints::isc_service_detach)>);
static_assert(std::is_same_v<decltype(&isc_service_query),
                             decltype(tarnby::ClientEntryPoints::isc_service_query)>);
static_assert(std::is_same_v<decltype(&isc_service_start),
                             decltype(tarnby::ClientEntryPoints::isc_service_start)>);
static_assert(std::is_same_v<decltype(&isc_vax_integer),
                             decltype(tarnby::ClientEntryPoints::isc_vax_integer)>);
static_assert(std::is_same_v<decltype(&isc_sqlcode),
                             decltype(tarnby::ClientEntryPoints::isc_sqlcode)>);
static_assert(std::is_same_v<decltype(&isc_interprete),
                             decltype(tarnby::ClientEntryPoints::isc_interprete)>);
#pragma GCC diagnostic pop
#endif

namespace tarnby {
namespace {

const char kLibraryNotFound[] =
    "InterBase library gds.so.0 not found in the path. Please install InterBase to use this "
    "functionality";

// The message and code of the ClientLibraryError that `action` raises.
template <typename Action>
std::pair<std::string, int> ClientError(Action action) {
  // Only ClientLibraryError is caught; any other exception escapes and fails the test on its own.
  try {
    action();
  } catch (const ClientLibraryError& error) {
    return {error.Message(), error.SqlCode()};
  }
  // The sentinel makes a comparison against an expected message fail with a readable "<nothing
  // raised>" when the action succeeds.
  return {"<nothing raised>", -1};
}

TEST(ClientLibraryTest, CurrentLibraryBindsEveryGroupButTheAbsentXmlOne) {
  // The first candidate cannot be loaded, so Open falls through to the next; FileName reports the
  // path actually loaded, not the first one tried.
  auto library = ClientLibrary::Open({"/nonexistent/libgds.so.0", FAKE_FBCLIENT_7});
  ASSERT_TRUE(library);
  EXPECT_EQ(library->FileName(), FAKE_FBCLIENT_7);
  EXPECT_EQ(library->ClientVersion(), 7);
  // One name from each group a version-7 library exports; all of them must bind to a real address.
  for (const char* name : {"BLOB_get", "isc_prepare_transaction2", "isc_service_start",
                           "isc_encode_timestamp", "isc_get_client_minor_version",
                           "isc_array_gen_sdl2", "isc_blob_set_desc2"})
    EXPECT_NE(library->EntryPoint(name), nullptr) << name;
  // The fake exports no XML fetch group, so EntryPoint raises for it instead of returning null,
  // and the message names the function and the version that has it.
  EXPECT_EQ(ClientError([&] { library->EntryPoint("isc_dsql_xml_fetch_all"); }).first,
            "isc_dsql_xml_fetch_all is an InterBase 6.5 function. Please upgrade to InterBase "
            "6.5 to use this functonality");
}

TEST(ClientLibraryTest, VersionFiveLibraryGetsSubstitutesThatNameTheEntryPoint) {
  auto library = ClientLibrary::Open({FAKE_FBCLIENT_5});
  ASSERT_TRUE(library);
  EXPECT_EQ(library->ClientVersion(), 5);
  // The fake still exports the service calls: without the probe they must not be used.
  IscSvcHandle handle = 0;
  // The call goes through the bound table, so it reaches the substitute, which throws with SQL
  // code 3 instead of calling the fake's own export.
  EXPECT_EQ(ClientError([&] {
              library->Api().isc_service_attach(StatusVector(), 11, "service_mgr", &handle, 0, "");
            }),
            std::make_pair(std::string("isc_service_attach is an InterBase 6 function. Please "
                                       "upgrade to InterBase 6 to use this functonality"),
                           3));
  EXPECT_EQ(ClientError([&] { library->Api().isc_service_detach(StatusVector(), &handle); }).first,
            "isc_service_detach is an InterBase 6 function. Please upgrade to InterBase 6 to use "
            "this functonality");
  // Looking up a name of a substituted group raises at once, with the same code 3 as calling a
  // substitute.
  EXPECT_EQ(ClientError([&] { library->EntryPoint("isc_rollback_retaining"); }).second, 3);
  EXPECT_EQ(ClientError([&] { library->EntryPoint("isc_get_client_version"); }).first,
            "isc_get_client_version is an InterBase 7.0 function. Please upgrade to InterBase 7.0 "
            "to use this functonality");

  // Constructing a ServiceManager attaches, so a substituted attach makes the constructor itself
  // throw.
  EXPECT_EQ(ClientError([&] { ServiceManager service(*library, "localhost", {}); }).second, 3);
}

// Only a library without isc_rollback_retaining gets substitutes for the service
// calls; one that has it keeps them whatever major version it reports (the
// client library of server version 5 reports 5).
TEST(ClientLibraryTest, LibraryReportingMajorVersionFiveKeepsItsServiceCalls) {
  auto library = ClientLibrary::Open({FAKE_FBCLIENT_REPORTS_5});
  ASSERT_TRUE(library);
  EXPECT_EQ(library->ClientVersion(), 5);
  for (const char* name : {"isc_rollback_retaining", "isc_service_attach", "isc_service_detach",
                           "isc_service_query", "isc_service_start", "isc_encode_timestamp"})
    EXPECT_NE(library->EntryPoint(name), nullptr) << name;
  // Below 7 all the same: the version 7 group stays substituted.
  EXPECT_EQ(ClientError([&] { library->EntryPoint("isc_array_gen_sdl2"); }).first,
            "isc_array_gen_sdl2 is an InterBase 7.0 function. Please upgrade to InterBase 7.0 "
            "to use this functonality");

  // The fake records the calls that reach its exports, which shows that attach and detach ran the
  // library's own code and ran in that order.
  testing::FakeClient fake(FAKE_FBCLIENT_REPORTS_5);
  std::optional<ServiceManager> service;
  // The emplacement runs inside ClientError so that a throwing constructor shows up as a message;
  // "<nothing raised>" means the attach succeeded.
  EXPECT_EQ(ClientError([&] { service.emplace(*library, "localhost", ServiceCredentials{}); }).first,
            "<nothing raised>");
  ASSERT_TRUE(service.has_value());
  EXPECT_TRUE(service->Attached());
  service->Detach();
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"isc_service_attach", "isc_service_detach"}));
}

TEST(ClientLibraryTest, LibraryWithoutVersionProbeRunsAsVersionSix) {
  auto library = ClientLibrary::Open({FAKE_FBCLIENT_6});
  ASSERT_TRUE(library);
  // A library without the major-version query is treated as version 6. Its service group stays
  // bound, and the version-7 group is substituted.
  EXPECT_EQ(library->ClientVersion(), 6);
  EXPECT_NE(library->EntryPoint("isc_service_query"), nullptr);
  EXPECT_EQ(ClientError([&] { library->EntryPoint("isc_get_client_major_version"); }).first,
            "isc_get_client_major_version is an InterBase 7.0 function. Please upgrade to "
            "InterBase 7.0 to use this functonality");
  EXPECT_EQ(ClientError([&] { library->EntryPoint("isc_array_put_slice2"); }).first,
            "isc_array_put_slice2 is an InterBase 7.0 function. Please upgrade to InterBase 7.0 "
            "to use this functonality");
}

TEST(ClientLibraryTest, MissingRequiredNameFailsEveryCheckAndBindsNothing) {
  // The loop runs Check twice, which shows that a failed check is not remembered as a success and
  // that it fails the same way each time.
  ClientLibraryLoader loader({FAKE_FBCLIENT_INCOMPLETE});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [message, code] = ClientError([&] { loader.Check(); });
    // rfind at position 0 is a prefix test. The error code after "Error Code = " is not fixed, so
    // only the prefix is compared.
    EXPECT_EQ(message.rfind("Error loading isc_dsql_fetch, Error Code = ", 0), 0u) << message;
    // The search starts at offset 20, past the name's first occurrence at 14 inside the prefix, so
    // the name must appear a second time later in the message.
    EXPECT_NE(message.find("isc_dsql_fetch", 20), std::string::npos) << message;
  }
}

TEST(ClientLibraryTest, DefaultNamesHonourAnExplicitLibrary) {
  // The value is copied because setenv may invalidate the pointer getenv returned; it is restored
  // at the end for the tests that follow.
  const char* saved = getenv("TARNBY_FBCLIENT");
  std::string kept = saved ? saved : "";
  unsetenv("TARNBY_FBCLIENT");
  EXPECT_EQ(DefaultClientLibraryNames(),
            (std::vector<std::string>{"libgds.so.0", "libfbclient.so.2", "libfbclient.so"}));
  // An empty value counts as unset and gives the three defaults.
  setenv("TARNBY_FBCLIENT", "", 1);
  EXPECT_EQ(DefaultClientLibraryNames().size(), 3u);
  setenv("TARNBY_FBCLIENT", "/opt/fb/lib/libfbclient.so", 1);
  EXPECT_EQ(DefaultClientLibraryNames(),
            (std::vector<std::string>{"/opt/fb/lib/libfbclient.so"}));
  if (saved)
    setenv("TARNBY_FBCLIENT", kept.c_str(), 1);
  else
    unsetenv("TARNBY_FBCLIENT");
}

// The process's own library: missing at first, installed later, picked up by
// the next check without a restart.
TEST(ClientLibraryTest, LibraryInstalledLaterIsPickedUpByTheNextCheck) {
  // The variable points at a file that does not exist yet, so the first checks must fail.
  testing::TempDir dir;
  std::string path = dir.File("libfbclient.so.2");
  setenv("TARNBY_FBCLIENT", path.c_str(), 1);

  // A missing library raises code 1, unlike the code 3 of a substituted entry point.
  EXPECT_EQ(ClientError([] { CheckClientLibrary(); }), std::make_pair(std::string(kLibraryNotFound), 1));
  EXPECT_EQ(ClientError([] { ServiceManager service(CheckClientLibrary(), "", {}); }).first,
            kLibraryNotFound);
  // A failed check leaves no library loaded.
  EXPECT_EQ(LoadedClientLibrary(), nullptr);

  std::filesystem::copy_file(FAKE_FBCLIENT_7, path);
  // Copying the library into place changes nothing until a check loads it.
  EXPECT_EQ(LoadedClientLibrary(), nullptr) << "a look never loads";
  EXPECT_EQ(CheckClientLibrary().FileName(), path);
  // Each check returns the same loaded object, so its address equals the one LoadedClientLibrary
  // reports.
  EXPECT_EQ(LoadedClientLibrary(), &CheckClientLibrary());
  // Names outside the bound set: there when the library has them, else none.
  EXPECT_NE(LoadedClientLibrary()->OptionalEntryPoint("isc_service_attach"), nullptr);
  EXPECT_EQ(LoadedClientLibrary()->OptionalEntryPoint("fb_shutdown"), nullptr);
  ServiceManager service(CheckClientLibrary(), "", {});
  EXPECT_TRUE(service.Attached());
  // Clears the override so later tests fall back to the default names.
  unsetenv("TARNBY_FBCLIENT");
}

}  // namespace
}  // namespace tarnby
