// TForm_Info: the information window of the information menu's "Info".
#pragma once

#include "client/settings/info_texts.h"

#include <QDialog>

class QLabel;

class TForm_Info : public QDialog
{
    Q_OBJECT
public:
    explicit TForm_Info(const InfoTexts &texts, QWidget *parent = nullptr);
    // The texts of the running program: its settings, version, program folder and engine.
    static InfoTexts CurrentTexts();
};

// The menu's "Info": shows the window modally.
void Info1Click(QWidget *parent);
