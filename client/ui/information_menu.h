// The information menu's commands that need no window of their own: "Open Data Directory" and
// "Create Supportinformation".
#pragma once

class QWidget;
class TForm_Main;

// Opens the data directory in the desktop's file manager.
void OpenDataDirectory1Click();
// Asks where to save the support archive, writes it and offers to open its folder; errors go
// to the controller's message window.
void CreateSupportinformation1Click(TForm_Main &controller, QWidget *parent);
