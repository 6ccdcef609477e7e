#include "Vesk_utils.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <exception>
#include <typeinfo>

#include <cstdlib>
#include <cxxabi.h>

namespace {

QString demangled(const char *name)
{
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString out = QString::fromUtf8(status == 0 && plain ? plain : name);
    std::free(plain);
    return out;
}

WorkerError describe_current_exception()
{
    WorkerError err;
    try {
        throw;
    } catch (const std::exception &e) {
        err.kind = demangled(typeid(e).name());
        err.value = QString::fromUtf8(e.what());
    } catch (...) {
        std::type_info *type = abi::__cxa_current_exception_type();
        err.kind = type ? demangled(type->name()) : QStringLiteral("unknown");
        err.value = QStringLiteral("(not a std::exception)");
    }
    err.report = QStringLiteral("Traceback: exception in background task (thread %1)\n%2: %3\n")
                     .arg(quintptr(QThread::currentThreadId()), 0, 16)
                     .arg(err.kind, err.value);
    return err;
}

} // namespace

Worker::~Worker()
{
    // A Worker dropped from the pool's queue never ran, so nothing is queued for its carrier.
    if (!m_ran && signals) {
        if (signals->thread() == QThread::currentThread())
            delete signals;
        else
            signals->deleteLater();
    }
}

void Worker::run()
{
    m_ran = true;
    static const int registered = qRegisterMetaType<WorkerError>();
    Q_UNUSED(registered);
    try {
        QString value = fn(progress_callback);
        Q_EMIT signals->result(value);
    } catch (...) {
        const WorkerError err = describe_current_exception();
        std::fputs(err.report.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        Q_EMIT signals->error(err);
    }
    Q_EMIT signals->finished();
    // The carrier lives on the GUI thread; deleteLater posts its deletion behind the queued
    // result/finished deliveries, so it is destroyed there, after they have run.
    signals->deleteLater();
}
