// "/status.json" and "/metrics": the status page's figures for programs, beside the
// pages, on the same port.
#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace {

constexpr int maxDrives = 20;

class MachineStatus : public DaemonFixture {
protected:
    HttpResponse get(const std::string& path) {
        // HTTP/1.0 needs no Host header, so the request line and the empty line are a complete
        // request.
        return httpRequest(sandbox.port(), "GET " + path + " HTTP/1.0\r\n\r\n");
    }
};

// The samples of a Prometheus text: "name{labels}" -> value. Every line must be a
// comment or a sample.
std::map<std::string, double> samples(const std::string& text) {
    // Group 1 is the name with its labels, which becomes the key, and group 3 is the value.
    // Exponents are accepted with a plus sign only, as in 1.5e+09; a value such as NaN fails the
    // match.
    static const std::regex sample(R"(^([a-z_]+(\{[^}]*\})?) (-?[0-9.e+]+)$)");
    std::map<std::string, double> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Only these two kinds of comment are skipped. An empty line or another comment goes on to
        // the match and fails the test.
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0)
            continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
        // After a failed match m is empty; the line is left out and the remaining lines are still
        // checked.
        if (!m.empty())
            out[m[1]] = std::stod(m[3]);
    }
    return out;
}

TEST_F(MachineStatus, DrivesSpoolAndTotalsInBothForms) {
    sandbox.set("httpDir", std::string(QVB_SOURCE_DIR) + "/www");
    start();
    HttpResponse json = get("/status.json");
    ASSERT_EQ(json.status, 200) << json.head;
    EXPECT_EQ(headerValue(json, "Content-Type"), "application/json");
    nlohmann::json status = nlohmann::json::parse(json.body);
    // An ASSERT, since the checks below index into the array. Two is the number of drives the
    // sandbox has without additions.
    ASSERT_EQ(status["drives"].size(), 2u) << json.body;
    for (const auto& drive : status["drives"]) {
        EXPECT_EQ(drive["state"], "free");
        EXPECT_EQ(drive["queued"], 0);
        EXPECT_TRUE(drive["owner"].is_null());
        EXPECT_TRUE(drive["reservation_seconds_left"].is_null());
    }
    EXPECT_EQ(status["drives"][0]["number"], 1);
    EXPECT_TRUE(status["config_error"].is_null());
    EXPECT_EQ(status["spool"]["open_sessions"], 0);
    EXPECT_EQ(status["totals"]["sessions_ok"], 0);
    EXPECT_EQ(status["connections"]["active"], 0);
    // A query string changes nothing.
    EXPECT_EQ(get("/status.json?x=1").status, 200);

    HttpResponse metrics = get("/metrics");
    ASSERT_EQ(metrics.status, 200) << metrics.head;
    // Compares the beginning only, so parameters after the version are allowed.
    EXPECT_EQ(headerValue(metrics, "Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    std::map<std::string, double> m = samples(metrics.body);
    EXPECT_EQ(m["qvb_config_error"], 0);
    EXPECT_EQ(m.count("qvb_recordings_total"), 1u);
    EXPECT_EQ(m.count("qvb_spool_max_bytes"), 1u);
    int driveStates = 0;
    for (const auto& [name, value] : m)
        if (name.rfind("qvb_drive_state{drive=\"", 0) == 0) {
            // Map keys are unique, so this counts distinct label sets; with the check below, each
            // drive has exactly one state series.
            ++driveStates;
            EXPECT_EQ(value, 0) << name;
        }
    EXPECT_EQ(driveStates, 2);
    EXPECT_NE(metrics.body.find("# TYPE qvb_recordings_total counter\n"), std::string::npos);
    // One info series per drive names what it writes, for a site's dashboards.
    int infos = 0;
    // The expected key is built from the JSON figures, so both forms must agree on number, name
    // and media. The labels must also come in just this order, because the whole text is the key.
    for (const auto& drive : status["drives"])
        infos += m.count("qvb_drive_info{drive=\"" + std::to_string(drive["number"].get<int>()) +
                         "\",name=\"" + drive["name"].get<std::string>() + "\",media=\"" +
                         drive["media"].get<std::string>() + "\"}");
    EXPECT_EQ(infos, 2) << metrics.body;
    EXPECT_EQ(m.count(std::string("qvb_server_info{version=\"") + QVB_VERSION + "\"}"), 1u);

    // The pages are still served as before.
    EXPECT_EQ(get("/status.html").status, 200);
}

TEST_F(MachineStatus, ConfigurationErrorIsShown) {
    // Nothing creates this file, so the daemon starts with a path that leads nowhere. The error
    // must name it in the JSON text and turn qvb_config_error from 0 to 1.
    sandbox.set("cdrecordSimulationPath", sandbox.path("missing-cdrecord"));
    start();
    nlohmann::json status = nlohmann::json::parse(get("/status.json").body);
    ASSERT_TRUE(status["config_error"].is_object()) << status.dump();
    EXPECT_EQ(status["config_error"]["level"], 100);
    EXPECT_NE(status["config_error"]["text"].get<std::string>().find("missing-cdrecord"),
              std::string::npos);
    EXPECT_EQ(samples(get("/metrics").body)["qvb_config_error"], 1);
}

// Twenty drives is the most the server offers: every one is configured with its items
// and shown, in the page and in the figures.
TEST_F(MachineStatus, TwentyDrivesAreAllListed) {
    // Works on the same directory as the sandbox's own drives. The drives must be added before
    // start() so that the daemon finds them.
    Drives more(sandbox.drives().dir());
    // Starts at 3 because two drives exist already; 18 more make 20. Odd numbers become CD writers
    // and even ones DVD writers.
    for (int i = 3; i <= maxDrives; i++)
        more.addDrive("drive" + std::to_string(i), i % 2 == 0 ? "--dvd" : "--cd");
    sandbox.set("httpDir", std::string(QVB_SOURCE_DIR) + "/www");
    start();
    nlohmann::json status = nlohmann::json::parse(get("/status.json").body);
    EXPECT_TRUE(status["config_error"].is_null()) << status.dump();
    ASSERT_EQ(status["drives"].size(), static_cast<size_t>(maxDrives)) << status.dump();
    for (int i = 0; i < maxDrives; i++)
        EXPECT_EQ(status["drives"][i]["number"], i + 1);
    HttpResponse page = get("/status.html");
    ASSERT_EQ(page.status, 200);
    // Looks for a row whose first cell holds exactly the number. The closing tag keeps 1 from
    // matching the row of drive 10, and attributes on the cell are allowed.
    for (int n = 1; n <= maxDrives; n++)
        EXPECT_TRUE(
            std::regex_search(page.body, std::regex("<tr><td[^>]*>" + std::to_string(n) + "</td>")))
            << "drive " << n << " is not on the status page";
    EXPECT_EQ(daemon->output().find("left out"), std::string::npos);
}

} // namespace
