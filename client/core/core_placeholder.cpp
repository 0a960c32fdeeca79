// The client core library; its modules are added beside this file.
