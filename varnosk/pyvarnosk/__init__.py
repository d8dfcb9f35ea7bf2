"""Pose RMSD of docking poses; the class lives in pyvarnosk.varnosk."""
