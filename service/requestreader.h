#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace taxvault {

// Reads the body of a command request, the JSON object the point-of-sale
// program sends.
class RequestReader
{
public:
    // The body's object: {} for a body that is no JSON object, and for one
    // beyond the bounds of a real fiscal document. An allocation that fails on
    // the way throws std::bad_alloc, as it does anywhere else in a command.
    // `containers` takes the objects and arrays of the body: each becomes a
    // document of its own, which can take thousands of times its bytes.
    static QJsonObject read(const QByteArray& body, int* containers = nullptr);
};

} // namespace taxvault
