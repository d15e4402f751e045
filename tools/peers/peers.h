#pragma once
// Fake game host and fake game client (filled in by the connection work).
