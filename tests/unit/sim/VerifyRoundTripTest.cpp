// What the server does with a data CD, end to end over the emulator and the
// verification program: genisoimage piped into cdrecord, then QVBverify.
#include "SimFixture.h"

namespace {
ProgramResult verify(const std::vector<std::string>& args) {
    ProgramCall call;
    call.argv = {std::string(QVB_BIN_DIR) + "/QVBverify"};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.mergeStderr = true;
    return runProgram(call);
}
} // namespace

TEST_F(SimTest, DiscWrittenOnTheFlyIsVerifiedAgainstItsSource) {
    std::string dir = tree("src", {{"readme.txt", "hello\n"}, {"sub/deep.txt", "deep\n"}}, 500000);
    drives.insertBlank("cd", "CD-R");
    ProgramResult burn = burnOnTheFly("cd", dir, {"-p", "QVBserver test preparer"}, false);
    ASSERT_TRUE(burn.ok()) << burn.all();

    ProgramResult good = verify({"maxSpeed=8", dir, drives.device("cd")});
    EXPECT_EQ(good.exitCode, 0) << good.out;
    EXPECT_EQ(good.out.find("error:"), std::string::npos) << good.out;

    ProgramResult header = verify({"-readISOHeader", "0", drives.device("cd")});
    EXPECT_TRUE(header.ok()) << header.out;
    EXPECT_NE(header.out.find("preparer ID = QVBserver test preparer"), std::string::npos)
        << header.out;

    // One byte changed in the source after writing is one error naming the file.
    std::string big = readFile(dir + "/big.bin");
    big[123456] = static_cast<char>(big[123456] ^ 0x5A);
    writeFile(dir + "/big.bin", big);
    ProgramResult bad = verify({"maxSpeed=8", dir, drives.device("cd")});
    EXPECT_NE(bad.exitCode, 0);
    size_t first = bad.out.find("error:");
    ASSERT_NE(first, std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find("error:", first + 1), std::string::npos) << bad.out;
    EXPECT_NE(bad.out.find("big.bin", first), std::string::npos) << bad.out;
}

TEST_F(SimTest, VerifyFindsNoMediumInAnEmptyDrive) {
    std::string dir = tree("src", {{"a.txt", "a\n"}});
    drives.eject("cd");
    ProgramResult r = verify({"maxSpeed=8", dir, drives.device("cd")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.out.find("No medium found"), std::string::npos) << r.out;
}
