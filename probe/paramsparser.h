#pragma once

#include "probe/paramsresult.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace Log4Qt {
class Logger;
}

namespace taxvault {

// Checks the access code, reads the command line and runs at most one command.
class ParamsParser
{
public:
    ParamsParser();

    ParamsResult execute(const QStringList& args);
    ParamsResult usage(const QString& message);

private:
    bool isAccessCode(const QString& code) const;
    bool hasDeviceId() const;
    // A command that reads the database: run only when a start of the service
    // would take the files as they are.
    template <typename Operation> ParamsResult read(Operation operation, const QString& failureText);
    // A command that writes it: also only while no service holds the files and
    // the file is whole.
    ParamsResult repair(const std::function<QString()>& operation, const QString& failureText);
    // Holds the data folder unless the service does, then looks at the files as
    // a start does; the refusal when they are not to be opened.
    std::optional<ParamsResult> refusedFiles();
    // The finding printed, with the word that no file was changed.
    ParamsResult leftUnchanged(const QString& finding);
    ParamsResult unparsable();

    Log4Qt::Logger* m_logger;
    // The service holds the data folder: the tool only reads.
    bool m_serviceRuns = false;
};

} // namespace taxvault
