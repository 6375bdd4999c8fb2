#include "documents/unreadamounts.h"

namespace taxvault {

namespace {

thread_local UnreadAmounts* t_current = nullptr;

} // namespace

UnreadAmounts::UnreadAmounts() : m_outer(t_current)
{
    t_current = this;
}

UnreadAmounts::~UnreadAmounts()
{
    t_current = m_outer;
}

UnreadAmounts* UnreadAmounts::current()
{
    return t_current;
}

void UnreadAmounts::add(const QString& text)
{
    m_found.append({QStringList(), text});
}

void UnreadAmounts::within(qsizetype from, const QString& step)
{
    for (qsizetype i = from; i < m_found.size(); ++i)
        m_found[i].steps.append(step);
}

QList<UnreadAmounts::Entry> UnreadAmounts::entries() const
{
    QList<Entry> entries;
    entries.reserve(m_found.size());
    for (const Found& found : m_found) {
        QString field;
        for (auto step = found.steps.crbegin(); step != found.steps.crend(); ++step)
            field += *step;
        if (field.startsWith(QLatin1Char('.')))
            field.remove(0, 1);
        entries.append({field, found.text});
    }
    return entries;
}

} // namespace taxvault
