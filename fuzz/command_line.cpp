// Command lines as the session reads them: line reader, split into words, each
// argument decoded by the rules of both protocol ranges, with and without UTF-8.
#include "FuzzSupport.h"

#include "config/Config.h"
#include "foundation/InputStream.h"
#include "protocol/Server.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
Server& session() {
    static Server* server = [] {
        fuzz::configure();
        return new Server(nullptr);
    }();
    return *server;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server& server = session();
    fuzz::MemFile file(data, size);
    InputStream in(file.descriptor(), 512);
    char line[1024];
    auto command = std::make_unique<CommandLine>();
    while (in.readLine(line, sizeof line) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        command->split(line);
        if (command->n < 0 || command->n > CommandLine::maxArgs)
            abort();
        for (int protocol : {3, 5}) {
            server.getOptions().protocolVersion = protocol;
            for (bool utf8 : {false, true}) {
                theConfig.mkisofsWithUTF8 = utf8;
                for (int i = 0; i < CommandLine::maxArgs; i++) {
                    char word[CommandLine::maxWord + 1];
                    memcpy(word, command->args[i], sizeof word);
                    size_t before = strlen(word);
                    server.decodeArgument(word);
                    // Decoding works in place: it must never grow the word.
                    if (strlen(word) > before)
                        abort();
                }
            }
        }
        std::unique_ptr<String> encoded(Server::encodeName(line));
        (void)encoded;
    }
    return 0;
}
