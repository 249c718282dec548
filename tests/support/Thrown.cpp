/*
 * The guard deletes the caught exception only after its text is copied into the result.
 */
#include "Thrown.h"

#include "foundation/Exception.h"

#include <memory>

std::string messageOf(Exception* e) {
    std::unique_ptr<Exception> guard(e);
    return e->getMessage().cString();
}
