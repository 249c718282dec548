// Posts of the configuration editor's forms.
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/ConfigItem.h"
#include "config/ServerStateLock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "protocol/Server.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

#include <memory>
#include <mutex>
#include <string>

namespace {
// Between posts the editor shows the file values and no notes.
void resetEditorValues() {
    for (int i = 0; i < theConfig.getItemCount(); i++) {
        ConfigItem* item = theConfig.getItem(i);
        ConfigItem::copyValue(item->editorValue(), item->fileValue());
        item->message.assign("");
    }
}
} // namespace

std::mutex& HTTPServer::editorLock() {
    // Guards the editor values and notes of the items while a post is handled and its
    // answer built; taken with no other lock held.
    static std::mutex lock;
    return lock;
}

void HTTPServer::editorPost(HTTPRequest& request, PrintWriter& out) {
    String uri = request.getURI();
    theLog.log(2, emptyString.append("POST ")->append(&uri));
    // The body is read before the lock is taken: a slow client must not hold up
    // the other posts.
    std::string body;
    if (!readBody(request, body)) {
        answerError(request, out, 501);
        return;
    }
    auto response = std::make_unique<HTTPResponse>();
    {
        std::lock_guard<std::mutex> guard(editorLock());
        ServerStateLock::Reader reading;
        try {
            String text = decodePostBody(body.data(), static_cast<int>(body.size()));
            bool posted = false;
            bool support = false;
            try {
                ConfigEditor::handleConfigPost(text.cString());
                posted = true;
            } catch (Exception* e) {
                std::unique_ptr<Exception> refused(e);
                theLog.log(5, emptyString.append("HTTPServer::run(): ")->append(e->getMessage()));
                if (uri.indexOf("/support.html") >= 0) {
                    request.setURI("/support.html");
                    support = true;
                }
            }
            if (posted && uri.indexOf("/support.html") >= 0) {
                if (theConfig.getErrorLevel() < Config::errorLevelError) {
                    theConfig.clearError();
                } else {
                    ConfigItem* password = theConfig.findItem("password");
                    std::unique_ptr<String> kept(password->editorValue()->toString());
                    Server::requestReload();
                    ConfigItem::setFromText(password->editorValue(), kept->cString());
                }
            }
            answer(request, *response, posted, support);
            resetEditorValues();
        } catch (Exception* e) {
            std::unique_ptr<Exception> failed(e);
            theLog.log(4, emptyString.append("HTTPServer::run(): ")->append(e->getMessage()));
            resetEditorValues();
            response = std::make_unique<HTTPResponse>();
            response->setError(501);
        }
    }
    // A wrong password waits here, without the lock: guesses are slowed down, the
    // administrator's post is not.
    ConfigEditor::serveRefusalPause();
    // Sent without the lock: a client that reads slowly holds up no other post.
    sendAnswer(request, *response, out);
}
