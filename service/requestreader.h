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
    static QJsonObject read(const QByteArray& body);
};

} // namespace taxvault
