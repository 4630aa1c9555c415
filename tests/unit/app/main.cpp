// The application's unit tests run inside a QCoreApplication, as the application's logic does; the error texts of
// the system are those of the C locale.
#include <QCoreApplication>
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::setenv("LC_ALL", "C", 1);
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
