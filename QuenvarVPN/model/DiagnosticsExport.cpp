/*
 * Asks the user where to save the diagnostics report and derives the version numbers printed in
 * it. The chooser opens a non-modal dialog and passes the outcome to a callback, so the caller
 * gets no path from the call itself. The two kernel functions are separate, so the digit parsing
 * can run on any text while uname is asked elsewhere.
 */
#include "QuenvarVPN/model/DiagnosticsExport.h"

#include <QFileDialog>
#include <QString>
#include <sys/utsname.h>

namespace quenvar {
namespace {

class FileDialogChooser final : public DiagnosticsFileChooser {
public:
    void choose(const std::string& proposedFileName, Completion done) override {
        auto* dialog = new QFileDialog();
        // The dialog has no parent and outlives this function, so closing it is what frees it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(QString::fromStdString(proposedFileName));
        // With the dialog as context object, the connection ends with it, and the lambda keeps
        // `done` alive until the answer comes.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
            const QStringList files = dialog->selectedFiles();
            // An accepted dialog without a selected file counts as a cancel, which also keeps
            // files.front() below off an empty list.
            if (result != QDialog::Accepted || files.isEmpty()) {
                done(SavePanelResponse::cancel, std::nullopt);
                return;
            }
            done(SavePanelResponse::ok, std::filesystem::path(files.front().toStdString()));
        });
        dialog->open();
    }
};

} // namespace

std::shared_ptr<DiagnosticsFileChooser> fileDialogChooser() {
    return std::make_shared<FileDialogChooser>();
}

std::string kernelVersionNumbers(std::string_view release) {
    std::string numbers;
    std::size_t index = 0;
    for (int part = 0; part < 3; ++part) {
        std::string digits;
        while (index < release.size() && release[index] >= '0' && release[index] <= '9') {
            digits += release[index++];
        }
        // Decimal as a number prints it: "06" is 6.
        const std::size_t first = digits.find_first_not_of('0');
        // No digits and all zeros both give npos and become "0"; "018" becomes "18".
        digits = first == std::string::npos ? "0" : digits.substr(first);
        numbers += (part == 0 ? "" : ".") + digits;
        // Only a dot continues the numbers: "6.1-rc3" has no patch number.
        if (index < release.size() && release[index] == '.' && part < 2) {
            ++index;
        } else {
            // Leaves the later passes nothing to read, so they add zeros: "6.1-rc3" gives "6", "1"
            // and then "0", hence "6.1.0".
            index = release.size();
        }
    }
    return numbers;
}

std::string runningKernelRelease() {
    utsname names{};
    return ::uname(&names) == 0 ? std::string(names.release) : std::string();
}

} // namespace quenvar
