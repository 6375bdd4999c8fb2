#include "service/requestreader.h"

#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace taxvault {

namespace {

// Real fiscal documents nest fewer than 10 levels. A deeper body is refused as
// not JSON: echoed back indented, a body of a few megabytes nested hundreds of
// levels deep would grow a thousandfold and exhaust the memory at every read.
constexpr int kMaxNesting = 16;
// Every object of a document becomes a full default one in the model (an empty
// receipt line some 7 KB with its commodity and taxes), so a body of millions of
// "{}" would take gigabytes. A receipt of thousands of lines stays far below.
constexpr int kMaxContainers = 65536;

// Objects and arrays together, the body's own outer one being level 1. Exact for
// valid JSON; for anything else the parse refuses the body anyway.
bool withinShapeBounds(const QByteArray& body, int& containers)
{
    int depth = 0;
    containers = 0;
    bool inString = false;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const char c = body.at(i);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting || ++containers > kMaxContainers)
                return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// The body as Qt's JSON parser reads it, value for value, number for number.
// That parser cannot read a command: it appends each finished object or array
// to its parent in a destructor, where one failed allocation ends the process.
// Here a failed allocation throws and unwinds like any other. The shape bounds,
// checked first, keep the recursion shallow.
struct Text
{
    const char* at;
    const char* end;
};

bool skipSpace(Text& text)
{
    while (text.at < text.end &&
           (*text.at == ' ' || *text.at == '\t' || *text.at == '\n' || *text.at == '\r'))
        ++text.at;
    return text.at < text.end;
}

// The next character past the spaces, consumed; 0 at the end or for one that
// does not separate or open anything.
char nextToken(Text& text)
{
    if (!skipSpace(text))
        return 0;
    const char token = *text.at++;
    switch (token) {
    case '[':
    case '{':
    case ']':
    case '}':
    case ':':
    case ',':
    case '"':
        return token;
    default:
        return 0;
    }
}

// One character in UTF-8: no overlong form, no surrogate, none past U+10FFFF.
bool readUtf8(Text& text, char32_t& character)
{
    const auto* bytes = reinterpret_cast<const uchar*>(text.at);
    const uchar first = bytes[0];
    int following = 0;
    char32_t least = 0;
    if (first < 0x80) {
        character = first;
        ++text.at;
        return true;
    } else if (first <= 0xC1) {
        return false;
    } else if (first < 0xE0) {
        following = 1;
        least = 0x80;
        character = first & 0x1F;
    } else if (first < 0xF0) {
        following = 2;
        least = 0x800;
        character = first & 0x0F;
    } else if (first < 0xF5) {
        following = 3;
        least = 0x10000;
        character = first & 0x07;
    } else {
        return false;
    }
    if (text.end - text.at <= following)
        return false;
    for (int i = 1; i <= following; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return false;
        character = (character << 6) | (bytes[i] & 0x3F);
    }
    if (character < least || (character >= 0xD800 && character <= 0xDFFF) || character > 0x10FFFF)
        return false;
    text.at += following + 1;
    return true;
}

// An escape, its backslash included. An unknown escaped character stands for
// itself, and \u gives one UTF-16 unit, half of a pair too.
bool readEscape(Text& text, char32_t& character)
{
    if (text.end - ++text.at < 1)
        return false;
    const uchar escaped = *text.at++;
    switch (escaped) {
    case 'b':
        character = 0x8;
        return true;
    case 'f':
        character = 0xC;
        return true;
    case 'n':
        character = 0xA;
        return true;
    case 'r':
        character = 0xD;
        return true;
    case 't':
        character = 0x9;
        return true;
    case 'u':
        if (text.end - text.at < 4)
            return false;
        character = 0;
        for (int i = 0; i < 4; ++i, ++text.at) {
            const char digit = *text.at;
            character <<= 4;
            if (digit >= '0' && digit <= '9')
                character |= char32_t(digit - '0');
            else if (digit >= 'a' && digit <= 'f')
                character |= char32_t(digit - 'a' + 10);
            else if (digit >= 'A' && digit <= 'F')
                character |= char32_t(digit - 'A' + 10);
            else
                return false;
        }
        return true;
    default:
        character = escaped;
        return true;
    }
}

// A string, after its opening quote. It must not end the text.
bool readString(Text& text, QString& string)
{
    const char* const start = text.at;
    bool escaped = false;
    for (char32_t character = 0; text.at < text.end && *text.at != '"';) {
        if (*text.at == '\\') {
            escaped = true;
            break;
        }
        if (!readUtf8(text, character))
            return false;
    }
    if (!escaped) {
        if (text.end - text.at < 2)
            return false;
        string = QString::fromUtf8(start, text.at - start);
        ++text.at;
        return true;
    }
    text.at = start;
    QString decoded;
    while (text.at < text.end && *text.at != '"') {
        char32_t character = 0;
        if (*text.at == '\\' ? !readEscape(text, character) : !readUtf8(text, character))
            return false;
        if (character > 0xFFFF) {
            decoded.append(QChar(QChar::highSurrogate(character)));
            decoded.append(QChar(QChar::lowSurrogate(character)));
        } else {
            decoded.append(QChar(char16_t(character)));
        }
    }
    if (text.end - text.at < 2)
        return false;
    ++text.at;
    string = std::move(decoded);
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A number: a whole one (also "1.0") within 64 bits is kept as an integer.
bool readNumber(Text& text, QJsonValue& value)
{
    const char* const start = text.at;
    bool whole = true;
    if (text.at < text.end && *text.at == '-')
        ++text.at;
    if (text.at < text.end && *text.at == '0') {
        ++text.at;
    } else {
        while (text.at < text.end && isDigit(*text.at))
            ++text.at;
    }
    if (text.at < text.end && *text.at == '.') {
        for (++text.at; text.at < text.end && isDigit(*text.at); ++text.at)
            whole = whole && *text.at == '0';
    }
    if (text.at < text.end && (*text.at == 'e' || *text.at == 'E')) {
        whole = false;
        ++text.at;
        if (text.at < text.end && (*text.at == '-' || *text.at == '+'))
            ++text.at;
        while (text.at < text.end && isDigit(*text.at))
            ++text.at;
    }
    if (text.at >= text.end)
        return false;
    const QByteArrayView number(start, text.at - start);
    bool ok = false;
    if (whole) {
        const qlonglong integer = number.toLongLong(&ok);
        if (ok) {
            value = QJsonValue(qint64(integer));
            return true;
        }
    }
    const double real = number.toDouble(&ok);
    if (!ok)
        return false;
    // -2^63 <= real < 2^63 and nothing after the point.
    if (real >= -9223372036854775808.0 && real < 9223372036854775808.0 && double(qint64(real)) == real)
        value = QJsonValue(qint64(real));
    else
        value = QJsonValue(real);
    return true;
}

// The rest of a word whose first letter was read: at least `left` characters
// must remain, as they do inside any document.
bool readWord(Text& text, const char* rest, qsizetype left)
{
    const qsizetype length = qsizetype(std::strlen(rest));
    if (text.end - text.at < left || std::memcmp(text.at, rest, size_t(length)) != 0)
        return false;
    text.at += length;
    return true;
}

bool readObject(Text& text, QJsonObject& object);
bool readArray(Text& text, QJsonArray& array);

// A string, an array or an object, read by `read` into the value.
template <typename Part> bool readInto(Text& text, QJsonValue& value, bool (*read)(Text&, Part&))
{
    Part part;
    if (!read(text, part))
        return false;
    value = QJsonValue(part);
    return true;
}

bool readValue(Text& text, QJsonValue& value)
{
    switch (*text.at++) {
    case 'n':
        value = QJsonValue(QJsonValue::Null);
        return readWord(text, "ull", 4);
    case 't':
        value = QJsonValue(true);
        return readWord(text, "rue", 4);
    case 'f':
        value = QJsonValue(false);
        return readWord(text, "alse", 5);
    case '"':
        return readInto(text, value, readString);
    case '[':
        return readInto(text, value, readArray);
    case '{':
        return readInto(text, value, readObject);
    case ',':
    case ']':
    case '}':
        return false;
    default:
        --text.at;
        return readNumber(text, value);
    }
}

// An object, after its opening brace. Of a key given twice the last value counts.
bool readObject(Text& text, QJsonObject& object)
{
    std::vector<std::pair<QString, QJsonValue>> members;
    char token = nextToken(text);
    while (token == '"') {
        QString key;
        QJsonValue value;
        if (!readString(text, key) || nextToken(text) != ':' || !skipSpace(text) || !readValue(text, value))
            return false;
        members.emplace_back(std::move(key), std::move(value));
        token = nextToken(text);
        if (token != ',')
            break;
        token = nextToken(text);
        if (token == '}')
            return false;
    }
    if (token != '}')
        return false;
    // In the object's own order each key is added at its end.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : members)
        object.insert(key, value);
    return true;
}

// An array, after its opening bracket.
bool readArray(Text& text, QJsonArray& array)
{
    if (!skipSpace(text))
        return false;
    if (*text.at == ']') {
        ++text.at;
        return true;
    }
    for (;;) {
        QJsonValue value;
        if (!skipSpace(text) || !readValue(text, value))
            return false;
        array.append(value);
        const char token = nextToken(text);
        if (token == ']')
            return true;
        if (token != ',')
            return false;
    }
}

// The body's object; {} when it is an array or no JSON at all.
QJsonObject readDocument(const QByteArray& body)
{
    Text text{body.constData(), body.constData() + body.size()};
    if (text.end - text.at > 3 && std::memcmp(text.at, "\xEF\xBB\xBF", 3) == 0)
        text.at += 3;
    QJsonObject object;
    if (nextToken(text) != '{' || !readObject(text, object) || skipSpace(text))
        return QJsonObject();
    return object;
}

} // namespace

QJsonObject RequestReader::read(const QByteArray& body, int* containers)
{
    int counted = 0;
    const bool within = withinShapeBounds(body, counted);
    if (containers)
        *containers = counted;
    if (!within)
        return QJsonObject();
    return readDocument(body);
}

} // namespace taxvault
