#pragma once

#include <QSharedPointer>

// Creates the objects the code may want replaced in tests: a new T, or the
// object held in `mocked` when a test set one.
template <typename T>
class MockFactory
{
public:
    static QSharedPointer<T> create()
    {
        if (mocked)
            return mocked;
        // Not QSharedPointer::create: when its one allocation fails, this Qt's
        // create() destroys a pointer it never set.
        return QSharedPointer<T>(new T());
    }

    static inline QSharedPointer<T> mocked;
};
