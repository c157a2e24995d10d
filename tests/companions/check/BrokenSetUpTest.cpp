// Set-ups that are broken in one way each, and the whole answer to each. The agent itself is the
// witness: it starts, or ends with the words that the checker has foretold.

#include "tests/companions/check/CheckerRun.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

namespace kolvan::test {
namespace {

namespace fs = std::filesystem;

using Break = std::function<void(const AgentInstallation& installation, AgentLaunch& checker)>;

struct BrokenSetUp {
    std::string name;
    Break breakIt;
    std::string report;  ///< HERE stands for the agent's directory, FILE for its configuration
};

void PrintTo(const BrokenSetUp& setUp, std::ostream* stream) {
    *stream << setUp.name;
}

constexpr char kHealthy[] = R"({
    "accessToken": "secret-token",
    "serverEndpoint": "http://127.0.0.1:8080",
    "serverCertificateName": "",
    "buildVersion": "1",
    "x86TargetPackageArchiveName": "package-x86.tar",
    "x64TargetPackageArchiveName": "package-x64.tar"
}
)";

constexpr char kOneError[] = "1 error, 0 warnings.\n";
constexpr char kTwoErrors[] = "2 errors, 0 warnings.\n";
constexpr char kThreeErrors[] = "3 errors, 0 warnings.\n";
constexpr char kOneWarning[] = "0 errors, 1 warning.\n";
constexpr char kTwoWarnings[] = "0 errors, 2 warnings.\n";

std::string endsWith(const std::string& words) {
    return "error: FILE: The agent does not start with this. It ends with: " + words + "\n";
}

const std::string kNoToken = endsWith("Access token is empty");

/// A configuration that reads otherwise in one place.
Break with(const std::string& part, const std::string& by) {
    return [=](const AgentInstallation& installation, AgentLaunch&) {
        installation.configure(replaced(kHealthy, part, by));
    };
}

Break withText(const std::string& text) {
    return
        [=](const AgentInstallation& installation, AgentLaunch&) { installation.configure(text); };
}

Break variable(const std::string& name, const std::string& value) {
    return [=](const AgentInstallation& installation, AgentLaunch& checker) {
        checker.environment[name] = replaced(value, "HERE", installation.directory());
    };
}

const BrokenSetUp kSetUps[] = {
    {"MissingFile",
     [](const auto& installation, AgentLaunch&) { fs::remove(installation.configurationFile()); },
     "error: FILE: The file cannot be opened: No such file or directory.\n" +
         endsWith("Failed to open kolvan-agent.config.json") + kTwoErrors},
    {"DirectoryInsteadOfFile",
     [](const auto& installation, AgentLaunch&) {
         fs::remove(installation.configurationFile());
         fs::create_directory(installation.configurationFile());
         fs::permissions(installation.configurationFile(), fs::perms::owner_all);
     },
     "error: FILE: This is a directory; a file is wanted.\n" + kNoToken + kTwoErrors},
    {"UnreadableFile",
     [](const auto& installation, AgentLaunch& checker) {
         fs::permissions(installation.configurationFile(), fs::perms::none);
         checker.mayReadEverything = false;
     },
     "error: FILE: The file cannot be opened: Permission denied.\n" +
         endsWith("Failed to open kolvan-agent.config.json") + kTwoErrors},
    {"EmptyFile", withText(""),
     "error: FILE:1:1: There is no text in this file.\n" + kNoToken + kTwoErrors},
    {"MissingComma", with("8080\",", "8080\""),
     "error: FILE:4:5: A comma or a closing brace is missing before this.\n" + kNoToken +
         kTwoErrors},
    {"CommaAfterTheLastEntry", with("x64.tar\"", "x64.tar\","),
     "error: FILE:7:53: A comma after the last entry; JSON has commas only between two entries.\n" +
         kNoToken + kTwoErrors},
    {"MissingBrace", with("\n}\n", "\n"),
     "error: FILE:8:1: The text ends in the middle of the JSON.\n" + kNoToken + kTwoErrors},
    {"SingleQuotes", with("\"secret-token\"", "'secret-token'"),
     "error: FILE:2:20: A single quote; texts in JSON stand in double quotes.\n" + kNoToken +
         kTwoErrors},
    {"ByteOrderMark", with("{\n", "\xEF\xBB\xBF{\n"),
     "error: FILE:1:1: The file begins with a byte-order mark; save it as UTF-8 without one.\n" +
         kNoToken + kTwoErrors},
    {"Comment", with("    \"buildVersion\"", "    // of the collector\n    \"buildVersion\""),
     "error: FILE:5:5: A comment; JSON has none.\n" + kNoToken + kTwoErrors},
    {"ListInsteadOfObject", withText("\n [1]"),
     "error: FILE:2:2: The file holds a list; the settings have to stand in one object, between { "
     "and }.\n" +
         kNoToken + kTwoErrors},
    {"NumberInsteadOfText", with("\"1\"", "1"),
     "error: FILE:5:5: \"buildVersion\" is a number; it has to be a text in double quotes, and the "
     "agent takes it for an empty one.\n" +
         std::string(kOneError)},
    {"MissingToken", with("    \"accessToken\": \"secret-token\",\n", ""),
     "error: FILE: \"accessToken\" is missing.\n" + kNoToken + kTwoErrors},
    {"EmptyEndpoint", with("http://127.0.0.1:8080", ""),
     "error: FILE:3:5: \"serverEndpoint\" is empty.\n" + endsWith("Server endpoint is empty") +
         kTwoErrors},
    {"MissingArchiveNames",
     with(",\n    \"x86TargetPackageArchiveName\": \"package-x86.tar\",\n    "
          "\"x64TargetPackageArchiveName\": \"package-x64.tar\"",
          ""),
     "error: FILE: \"x86TargetPackageArchiveName\" is missing.\n"
     "error: FILE: \"x64TargetPackageArchiveName\" is missing.\n" +
         endsWith("Undefined x86 target package name.") + kThreeErrors},
    {"EmptyX64Name", with("package-x64.tar", ""),
     "error: FILE:7:5: \"x64TargetPackageArchiveName\" is empty.\n" +
         endsWith("Undefined x64 target package name.") + kTwoErrors},
    {"MisspeltKey", with("accessToken", "acessToken"),
     "warning: FILE:2:5: \"acessToken\" is no setting, and the agent ignores it. Did you mean "
     "\"accessToken\"?\nerror: FILE: \"accessToken\" is missing.\n" +
         kNoToken + "2 errors, 1 warning.\n"},
    {"RepeatedKey",
     with("    \"buildVersion\"", "    \"accessToken\": \"\",\n    \"buildVersion\""),
     "warning: FILE:5:5: \"accessToken\" was set before, and the first one counts.\n" +
         std::string(kOneWarning)},
    {"WhiteSpaceInTheToken", with("secret-token", "secret-token\\n"),
     "warning: FILE:2:5: \"accessToken\" begins or ends with white space, which counts like every "
     "other character.\n" +
         std::string(kOneWarning)},
    {"NoAddress", with("http://127.0.0.1:8080", "http://127.0.0.1:port"),
     "error: serverEndpoint: This is no address of a server: http://127.0.0.1:port (" +
         std::string(curl_url_strerror(CURLUE_BAD_PORT_NUMBER)) + ").\n" + std::string(kOneError)},
    {"OtherScheme", with("http://127", "ftp://127"),
     "error: serverEndpoint: The scheme \"ftp\" is none that a server speaks; it has to be http or "
     "https.\n" +
         std::string(kOneError)},
    {"NoScheme", with("http://127", "127"),
     "warning: serverEndpoint: The address has no scheme, and is taken for one that begins with "
     "http://.\n" +
         std::string(kOneWarning)},
    {"DoubledSlash", with("8080", "8080/"),
     "warning: serverEndpoint: The address ends with \"/\"; the agent's paths begin with one, so "
     "that the server is asked for //api/collection-agent/message. Leave it out.\n" +
         std::string(kOneWarning)},
    {"PlainHttpToAnotherHost", with("127.0.0.1", "192.0.2.1"),
     "warning: serverEndpoint: Plain HTTP to another host: everything, the access token too, can "
     "be "
     "read on the way to 192.0.2.1, and whoever can change it commands the agent.\n" +
         std::string(kOneWarning)},
    {"MissingCertificate",
     [](const auto& installation, AgentLaunch&) {
         installation.configure(replaced(replaced(kHealthy, "http:", "https:"),
                                         "CertificateName\": \"", "CertificateName\": \"own.pem"));
     },
     "warning: serverCertificateName: A certificate file is set, and this turns verification off: "
     "neither the server's certificate nor its name is checked, so that anybody on the way can be "
     "the server. The file HERE/own.pem is missing or cannot be read, and that changes nothing: "
     "the "
     "agent does not say so.\n" +
         std::string(kOneWarning)},
    {"BrokenCertificate",
     [](const auto& installation, AgentLaunch&) {
         installation.configure(replaced(replaced(kHealthy, "http:", "https:"),
                                         "CertificateName\": \"", "CertificateName\": \"own.pem"));
         fs::copy_file(installation.configurationFile(), installation.directory() / "own.pem");
     },
     "warning: serverCertificateName: A certificate file is set, and this turns verification off: "
     "neither the server's certificate nor its name is checked, so that anybody on the way can be "
     "the server. The file HERE/own.pem holds no certificate in PEM form, and that changes "
     "nothing: "
     "the agent does not say so.\n" +
         std::string(kOneWarning)},
    {"ConfigurationReadableByOthers",
     [](const auto& installation, AgentLaunch&) {
         fs::permissions(installation.configurationFile(), fs::perms{0644});
     },
     "warning: FILE: Every user of this machine can read the access token: the file is readable by "
     "others. Change that with \"chmod o= FILE\".\n" +
         std::string(kOneWarning)},
    {"ConfigurationWritableByOthers",
     [](const auto& installation, AgentLaunch&) {
         fs::permissions(installation.configurationFile(), fs::perms{0660});
     },
     "warning: FILE: The file can be changed by others than its owner, and whoever changes it "
     "decides which server commands the agent.\n" +
         std::string(kOneWarning)},
    {"TargetThatIsAFile",
     [](const auto& installation, AgentLaunch&) {
         fs::copy_file(installation.configurationFile(), installation.target());
     },
     "error: HERE/target: This is no directory; the agent installs its collector in it.\n" +
         std::string(kOneError)},
    {"TargetThatLeadsNowhere",
     [](const auto& installation, AgentLaunch&) {
         fs::create_symlink("nowhere", installation.target());
     },
     "error: HERE/target: This link leads nowhere; the agent installs its collector in this "
     "directory.\n" +
         std::string(kOneError)},
    {"DirectoryThatCannotBeWritten",
     [](const auto& installation, AgentLaunch& checker) {
         fs::permissions(installation.directory(), fs::perms{0500});
         checker.mayReadEverything = false;
     },
     "error: HERE/target: The directory in which the agent installs its collector is missing, and "
     "this user cannot make it in HERE: Permission denied.\n" +
         std::string(kOneError)},
    {"TemporaryDirectoryMissing", variable("TMPDIR", "/nowhere"),
     "error: TMPDIR: \"/nowhere\" is no directory that can be looked at: every collection "
     "fails.\n" +
         std::string(kOneError)},
    {"TemporaryDirectoryEmpty", variable("TMPDIR", ""),
     "error: TMPDIR: The variable is set and empty: the agent looks no further, and every "
     "collection fails. Set it to a directory or remove it.\n" +
         std::string(kOneError)},
    {"TemporaryDirectoryRelative",
     [](const auto& installation, AgentLaunch& checker) {
         fs::create_directory(installation.directory() / "tmp");
         checker.environment["TMPDIR"] = "tmp";
     },
     "warning: TMPDIR: \"tmp\" is relative: it counts from the directory in which the agent is "
     "started, and may be another one there.\n" +
         std::string(kOneWarning)},
    {"TemporaryDirectoryWithData",
     [](const auto& installation, AgentLaunch& checker) {
         fs::create_directory(installation.directory() / "database");
         checker.environment["TMPDIR"] = installation.directory() / "database";
     },
     "warning: TMPDIR: \"HERE/database\" has \"data\" in its path: by that word the agent knows "
     "traces, so that every file of a collection, its options too, is uploaded.\n" +
         std::string(kOneWarning)},
    {"TemporaryDirectoryThatCannotBeEntered",
     [](const auto& installation, AgentLaunch& checker) {
         fs::permissions(installation.temporaryFiles(), fs::perms{0600});
         checker.mayReadEverything = false;
     },
     "error: TMPDIR: \"TEMPORARY\" cannot be written to by this user, and every collection fails: "
     "Permission denied.\n" +
         std::string(kOneError)},
    {"ProxyOfTheEnvironment", variable("http_proxy", "http://me:secret@127.0.0.1:9"),
     "warning: http_proxy: Requests to 127.0.0.1 go through the proxy http://127.0.0.1:9, and what "
     "the proxy answers counts as the server's answer.\n" +
         std::string(kOneWarning)},
    {"ProxyInCapitals", variable("HTTP_PROXY", "http://127.0.0.1:9"),
     "warning: HTTP_PROXY: This variable does nothing: for an address with http:// only "
     "http_proxy, "
     "in lower-case letters, is obeyed.\n" +
         std::string(kOneWarning)},
    {"ArchiveNameWithABlank", with("package-x64.tar", "package x64.tar"),
     "warning: x64TargetPackageArchiveName: The name \"package x64.tar\" has characters that mean "
     "something else in an address; the agent asks for it as it stands, and the server may read "
     "another name.\n" +
         std::string(kOneWarning)},
    {"TwoThingsAtOnce", with("127.0.0.1:8080", "192.0.2.1/"),
     "warning: serverEndpoint: Plain HTTP to another host: everything, the access token too, can "
     "be "
     "read on the way to 192.0.2.1, and whoever can change it commands the agent.\n"
     "warning: serverEndpoint: The address ends with \"/\"; the agent's paths begin with one, so "
     "that the server is asked for //api/collection-agent/message. Leave it out.\n" +
         std::string(kTwoWarnings)},
};

class BrokenSetUpTest : public testing::TestWithParam<BrokenSetUp> {};

TEST_P(BrokenSetUpTest, IsAnsweredAndTheAgentAgrees) {
    const AgentInstallation installation;
    installation.configure(kHealthy);
    fs::permissions(installation.configurationFile(), fs::perms{0640});
    AgentLaunch checker = checkerLaunch(installation, {installation.directory()});
    GetParam().breakIt(installation, checker);
    std::string report = replaced(GetParam().report, "error: FILE", "error: HERE/FILE-NAME");
    report = replaced(report, "warning: FILE", "warning: HERE/FILE-NAME");
    report = replaced(report, "FILE-NAME", installation.configurationFile().filename());
    report = replaced(report, "HERE", installation.directory());
    report = replaced(report, "TEMPORARY", installation.temporaryFiles());

    const CheckerAnswer answer = runChecker(checker);

    EXPECT_EQ(report, answer.output);
    EXPECT_EQ("", answer.errors);
    EXPECT_EQ(report.find("error: ") == std::string::npos ? "exited with 0" : "exited with 1",
              answer.ending);

    AgentLaunch launch(installation);
    launch.environment = checker.environment;
    launch.mayReadEverything = checker.mayReadEverything;
    AgentProcess agent(launch);
    const std::string foretelling = "It ends with: ";
    if (const std::size_t at = report.find(foretelling); at != std::string::npos) {
        const std::size_t begin = at + foretelling.size();
        EXPECT_EQ("exited with 1", agent.waitForEnd());
        EXPECT_EQ("Internal error occured: " + report.substr(begin, report.find('\n', at) - begin),
                  agent.errors());
    } else {
        EXPECT_TRUE(agent.waitForOutput("\"messageType\":\"connect\""));
    }
    fs::permissions(installation.directory(), fs::perms::owner_all);
}

std::string nameOfCase(const testing::TestParamInfo<BrokenSetUp>& caseInfo) {
    return caseInfo.param.name;
}

INSTANTIATE_TEST_SUITE_P(, BrokenSetUpTest, testing::ValuesIn(kSetUps), nameOfCase);

}  // namespace
}  // namespace kolvan::test
