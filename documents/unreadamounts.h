#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace taxvault {

// While one lives, the documents read on its thread report each amount given as a text that reads
// as no finite number, which the document then holds as 0, with the path of its field
// ("items[0].commodity.price", "payments.4"). With none, reading does no more than before.
class UnreadAmounts
{
public:
    struct Entry
    {
        QString field;
        QString text;
    };

    UnreadAmounts();
    ~UnreadAmounts();
    UnreadAmounts(const UnreadAmounts&) = delete;
    UnreadAmounts& operator=(const UnreadAmounts&) = delete;

    QList<Entry> entries() const;

    // For the mapping: the one of this thread, or null.
    static UnreadAmounts* current();
    qsizetype size() const { return m_found.size(); }
    void add(const QString& text);
    // Puts the step (".name", "[index]", ".key") before the paths of the entries from `from` on,
    // as the reading of each enclosing value ends.
    void within(qsizetype from, const QString& step);

private:
    struct Found
    {
        QStringList steps; // innermost first
        QString text;
    };
    QList<Found> m_found;
    UnreadAmounts* m_outer;
};

} // namespace taxvault
