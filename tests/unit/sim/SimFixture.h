#pragma once

#include "support/Drives.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

// Output lines as the server's line reader cuts them: at LF and CR, and at a run of
// backspaces, after which the next line continues the shortened one.
inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\b') {
            lines.push_back(line);
            while (i < text.size() && text[i] == '\b') {
                if (!line.empty())
                    line.pop_back();
                i++;
            }
            i--;
        } else if (c == '\n' || c == '\r') {
            if (!line.empty())
                lines.push_back(line);
            line.clear();
        } else
            line += c;
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

inline bool hasLine(const std::string& text, const std::string& fragment) {
    for (const std::string& line : linesOf(text))
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

// The first line containing `fragment`, or empty.
inline std::string lineWith(const std::string& text, const std::string& fragment) {
    for (const std::string& line : linesOf(text))
        if (line.find(fragment) != std::string::npos)
            return line;
    return "";
}

// Two emulated writers ("cd", "dvd") in a temporary directory, and what the
// recording tests need around them: source trees, images, the tools.
class SimTest : public ::testing::Test {
protected:
    TempDir tmp{"qvbsim"};
    Drives drives{tmp.file("sim")};

    void SetUp() override {
        drives.addDrive("cd", "--cd");
        drives.addDrive("dvd", "--dvd");
    }

    // A directory of files below the temporary directory; `bigBytes` > 0 adds a file
    // of that many pseudo-random bytes, so that images have a real data part.
    std::string tree(const std::string& name, const std::map<std::string, std::string>& files,
                     size_t bigBytes = 0) {
        for (const auto& [file, content] : files)
            tmp.write(name + "/" + file, content);
        if (bigBytes > 0) {
            std::mt19937 random(7);
            std::string data(bigBytes, '\0');
            for (char& c : data)
                c = static_cast<char>(random());
            tmp.write(name + "/big.bin", data);
        }
        return tmp.file(name);
    }

    ProgramResult genisoimage(const std::vector<std::string>& args, const std::string& cwd) {
        ProgramCall s;
        s.argv = {"genisoimage"};
        s.argv.insert(s.argv.end(), args.begin(), args.end());
        s.cwd = cwd;
        return runProgram(s);
    }

    // The image size genisoimage predicts, in sectors, as the server's size run asks it.
    long long printSize(const std::string& dir, std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"-print-size", "-quiet"});
        options.push_back(".");
        ProgramResult r = genisoimage(options, dir);
        EXPECT_TRUE(r.ok()) << r.all();
        return std::stoll(r.out);
    }

    // An image file of the tree.
    std::string image(const std::string& dir, const std::string& name) {
        std::string path = tmp.file(name);
        ProgramResult r = genisoimage({"-R", "-J", "-quiet", "-o", path, "."}, dir);
        EXPECT_TRUE(r.ok()) << r.all();
        return path;
    }

    // genisoimage's image of `dir` piped into cdrecord on the fly, as the server runs it.
    ProgramResult burnOnTheFly(const std::string& drive, const std::string& dir,
                               std::vector<std::string> mkisofsOptions, bool multi,
                               std::string* passed = nullptr) {
        long long sectors = printSize(dir, mkisofsOptions);
        std::vector<std::string> args = {"dev=" + drives.device(drive), "-tao",
                                         "driveropts=burnfree", "gracetime=2"};
        if (multi)
            args.push_back("-multi");
        args.insert(args.end(),
                    {"speed=8", "-v", "tsize=" + std::to_string(sectors) + "s", "-waiti"});
        if (sectors < 512)
            args.push_back("padsize=" + std::to_string(512 - sectors) + "s");
        args.insert(args.end(), {"-data", "-"});
        ProgramCall producer;
        producer.argv = {"genisoimage", "-R", "-J", "-quiet"};
        producer.argv.insert(producer.argv.end(), mkisofsOptions.begin(), mkisofsOptions.end());
        producer.argv.push_back(".");
        producer.cwd = dir;
        ProgramCall consumer;
        consumer.mergeStderr = true;
        return runPipeline(producer, drives.call("cdrecord", args, consumer), passed);
    }

    // Sectors [0, count) of the drive's medium through readcd.
    std::string readBack(const std::string& drive, long long count) {
        ProgramResult r = drives.run("readcd", {"dev=" + drives.device(drive), "speed=8",
                                                "sectors=0-" + std::to_string(count), "f=-"});
        EXPECT_TRUE(r.ok()) << r.err;
        return r.out;
    }

    // isoinfo's listing of the session at `start` (Rock Ridge names).
    std::string listing(const std::string& drive, long long start = 0) {
        ProgramCall s;
        s.argv = {"isoinfo", "-i", drives.device(drive), "-R", "-l"};
        if (start > 0) {
            s.argv.push_back("-T");
            s.argv.push_back(std::to_string(start));
        }
        ProgramResult r = runProgram(s);
        EXPECT_TRUE(r.ok()) << r.all();
        return r.out;
    }
};
